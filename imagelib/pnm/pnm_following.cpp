// Whether another image follows the one read. A PNM or PAM file may hold
// several images one after another; a dump holds one, so the first is
// converted and the user is told that the others are not.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "imagelib/pnm/pnm_internal.h"

namespace {

constexpr std::size_t look_ahead = pnm_following_look_ahead;

// The white space at the start of the `n` bytes at p.
std::size_t leading_space(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n && pnm_is_space(p[i])) ++i;
    return i;
}

// The bytes begin (after white space) a magic number "P1" to "P7" followed
// by white space, as every PNM and PAM header does.
bool begins_an_image(const std::uint8_t* p, std::size_t n) {
    const std::size_t i = leading_space(p, n);
    return n - i >= 3 && p[i] == 'P' && p[i + 1] >= '1' && p[i + 1] <= '7' && pnm_is_space(p[i + 2]);
}

}  // namespace

void pnm_note_following_image(pnm_input& in, pnm_image& img) {
    std::uint8_t head[look_ahead];
    std::size_t n = 0;
    pm_input* input = nullptr;  // a regular file, whose position is set
    std::uint64_t end = 0;      // its offset just after the image
    if (img.file) {
        // A raster kept in a regular file: what follows it there, read once.
        input = img.file.get();
        end = img.raster_offset + img.raster_bytes;
        const std::optional<std::uint64_t> size = img.file->size();
        if (size && *size > end) {
            const pm_read_result got = img.file->read_at(end, head, look_ahead);
            // The image is complete: what follows it is no failure of it.
            n = got.error == 0 ? got.bytes : 0;
        }
    } else {
        // Anything else: only the bytes already read, never waiting for more;
        // a regular file never makes a reader wait.
        if (in.file->input && in.file->input->kind() == pm_input_kind::regular_file) {
            input = in.file->input.get();
            if (in.end - in.pos < look_ahead) pnm_refill(in);
        }
        n = in.end - in.pos < look_ahead ? in.end - in.pos : look_ahead;
        for (std::size_t i = 0; i < n; ++i) head[i] = in.buffer.data[in.pos + i];
        end = in.start_offset + pnm_offset(in);
    }
    if (begins_an_image(head, n)) img.notes.push_back(img.name + ": only the first of several images is converted");
    if (input != nullptr) input->set_position(end + leading_space(head, n));
}
