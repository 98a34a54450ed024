// Whether another image follows the one read. A PNM or PAM file may hold
// several images one after another; a dump holds one, so the first is
// converted and the user is told that the others are not.
//
// Any amount of white space may stand between images: it is skipped a block
// at a time, so memory stays the same however much there is.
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

// The bytes begin a magic number "P1" to "P7" followed by white space, as
// every PNM and PAM header does.
bool begins_an_image(const std::uint8_t* p, std::size_t n) {
    return n >= 3 && p[0] == 'P' && p[1] >= '1' && p[1] <= '7' && pnm_is_space(p[2]);
}

// The offset of the first byte that is not white space at or after `at` in
// a regular file (its end when there is none), with up to look_ahead bytes
// from there in `head`.
std::uint64_t skip_space_in_file(pm_input& input, std::uint64_t at, std::uint8_t* head, std::size_t& n) {
    std::uint8_t block[4096];
    n = 0;
    for (;;) {
        const pm_read_result got = input.read_at(at, block, sizeof block);
        // The image is complete: what follows it is no failure of it.
        if (got.error != 0 || got.bytes == 0) return at;
        const std::size_t space = leading_space(block, got.bytes);
        at += space;
        if (space == got.bytes) continue;
        // Too few bytes after the white space to tell a magic number: read
        // again from the first of them.
        if (got.bytes - space < 3 && space > 0) continue;
        n = got.bytes - space < look_ahead ? got.bytes - space : look_ahead;
        for (std::size_t i = 0; i < n; ++i) head[i] = block[space + i];
        return at;
    }
}

}  // namespace

void pnm_note_following_image(pnm_input& in, pnm_image& img) {
    std::uint8_t head[look_ahead];
    std::size_t n = 0;
    pm_input* input = nullptr;  // a regular file, whose position is set
    std::uint64_t next = 0;     // its offset where the next image would begin
    if (img.file) {
        // A raster kept in a regular file: what follows it there.
        input = img.file.get();
        next = img.raster_offset + img.raster_bytes;
        const std::optional<std::uint64_t> size = img.file->size();
        if (size && *size > next) next = skip_space_in_file(*input, next, head, n);
    } else {
        // Anything else: from a regular file the bytes after the image, read
        // on through the input's buffer, which never grows; from any other
        // input only the bytes already read, never waiting for more.
        const bool regular = in.file->input && in.file->input->kind() == pm_input_kind::regular_file;
        if (regular) input = in.file->input.get();
        for (;;) {
            while (in.pos < in.end && pnm_is_space(in.buffer.data[in.pos])) ++in.pos;
            if (in.pos < in.end || !regular || !pnm_refill(in)) break;
        }
        if (regular && in.end - in.pos < 3) pnm_refill(in);
        n = in.end - in.pos < look_ahead ? in.end - in.pos : look_ahead;
        for (std::size_t i = 0; i < n; ++i) head[i] = in.buffer.data[in.pos + i];
        next = in.start_offset + pnm_offset(in);
    }
    if (begins_an_image(head, n)) img.notes.push_back(img.name + ": only the first of several images is converted");
    if (input != nullptr) input->set_position(next);
}
