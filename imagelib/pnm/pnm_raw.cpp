// Raw rasters (P4, P5, P6, and PAM's): kept in a regular file, checked
// complete, or held in memory, read from the input past its header.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "imagelib/pnm/pnm_internal.h"
#include "imagelib/pnm/pnm_store.h"

namespace {

// A raster that ends after `have` of its bytes.
[[noreturn]] void fail_truncated(const pnm_image& img, std::uint64_t have, std::uint64_t end_offset) {
    pnm_fail_truncated(img, have / img.row_bytes, end_offset);
}

// A raw raster in a regular file stays there: check that it is all present
// (and its samples valid: the cursor checks what it takes), and keep a
// descriptor to read it again.
void keep_raster_in_file(pnm_input& in, pnm_image& img, std::uint64_t file_size) {
    const std::uint64_t raster_bytes = img.raster_bytes;
    std::uint64_t raster_start = in.start_offset + pnm_offset(in);
    std::uint64_t available = file_size > raster_start ? file_size - raster_start : 0;
    if (available < raster_bytes) fail_truncated(img, available, file_size - in.start_offset);
    // The image takes the input with it: nothing reads it in order again.
    img.file = std::move(in.file->input);
    img.raster_offset = raster_start;
    img.input_start = in.start_offset;
    img.identity = pnm_identify(*img.file, in.file->opened_by_name ? in.file->name : std::string());
    if (!pnm_samples_can_exceed(img)) return;
    pnm_cursor cursor = pnm_cursor_open(img);
    for (std::uint64_t done = 0; done < raster_bytes;) {
        std::size_t chunk =
            static_cast<std::size_t>(std::min<std::uint64_t>(raster_bytes - done, pnm_cursor_buffer_size));
        pnm_take(cursor, chunk);
        done += chunk;
    }
}

// Moves the raster's bytes the header's reads brought in already to the
// store; returns how many.
std::uint64_t take_buffered(pnm_input& in, pnm_store& store, std::uint64_t raster_bytes) {
    const std::uint64_t buffered = std::min<std::uint64_t>(in.end - in.pos, raster_bytes);
    if (buffered == 0) return 0;  // the store has no block yet to copy into
    store.reserve(buffered);
    std::memcpy(store.data, in.buffer.data + in.pos, static_cast<std::size_t>(buffered));
    in.pos += static_cast<std::size_t>(buffered);
    return buffered;
}

// Ends the run at the first sample of a held raster above maxval.
void check_held_samples(const pnm_image& img, const std::uint8_t* raster) {
    for (std::uint64_t done = 0; done < img.raster_bytes;) {
        // Whole samples per chunk: chunks are a multiple of 2 bytes.
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(img.raster_bytes - done, 1u << 20));
        const std::size_t bad = pnm_find_sample_above(img.form, img.maxval, raster + done, chunk);
        if (bad != chunk) pnm_fail_sample_at(img, raster + done, bad, done, false);
        done += chunk;
    }
}

void hold_raw_raster(pnm_input& in, pnm_image& img) {
    const std::uint64_t raster_bytes = img.raster_bytes;
    pnm_store store(img);
    std::uint64_t have = take_buffered(in, store, raster_bytes);
    // The last piece comes through the input buffer, in reads that ask for
    // room past the raster's end: the bytes that arrive with it (a following
    // image's start) stay there to be looked at, where a read of the raster
    // alone would leave them in the pipe. Direct reads stop short of it.
    const std::uint64_t last_piece = in.capacity - pnm_following_look_ahead;
    while (have < raster_bytes) {
        const std::uint64_t left = raster_bytes - have;
        if (left <= last_piece) {
            if (!pnm_refill(in)) fail_truncated(img, have, pnm_offset(in));
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(in.end - in.pos, left));
            store.reserve(have + n);
            std::memcpy(store.data + have, in.buffer.data + in.pos, n);
            in.pos += n;
            have += n;
            continue;
        }
        store.reserve(have + 1);
        std::uint64_t room = store.capacity - have;
        std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>({room, std::uint64_t{1} << 24, left - last_piece}));
        std::size_t n = pnm_read_direct(in, store.data + have, want);
        if (n == 0) fail_truncated(img, have, pnm_offset(in));
        have += n;
    }
    if (pnm_samples_can_exceed(img)) check_held_samples(img, store.data);
    store.hand_to(img);
}

}  // namespace

bool pnm_raster_stays_in_file(pm_input_kind kind, std::optional<std::uint64_t> size, std::uint64_t bytes_read,
                              bool end_seen) {
    if (kind != pm_input_kind::regular_file || !size) return false;
    return end_seen ? *size == bytes_read : *size >= bytes_read;
}

void pnm_read_raw_raster(pnm_input& in, pnm_image& img) {
    const pm_input& input = *in.file->input;
    // A first read that did not fill the buffer met the end of a regular
    // file, or of one whose size says more than it holds (sysfs says 4096):
    // one more read tells which.
    if (!in.at_eof && in.end < in.capacity) pnm_refill(in);
    // The file position after every byte read so far.
    const std::uint64_t bytes_read = in.start_offset + in.buffer_offset + in.end;
    const std::optional<std::uint64_t> size = input.size();
    if (pnm_raster_stays_in_file(input.kind(), size, bytes_read, in.at_eof))
        keep_raster_in_file(in, img, *size);
    else
        hold_raw_raster(in, img);
}
