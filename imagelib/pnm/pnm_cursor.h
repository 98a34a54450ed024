// The walk over an image's raster: rows from the top, in spans, through a
// pass that reads a raster kept in its file again and checks what it reads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imagelib/pnm/pnm.h"
#include "imagelib/system/pm_mem.h"

// Walks the raster from its first byte to its last.
// pnm_span_pixels: the longest span of a row that readers take at once; a
// multiple of 8 so packed spans start on a byte.
// pnm_cursor_buffer_size: bytes read from the file at a time, for a raster
// kept there: small enough to stay in the second-level cache while a span is
// converted.
// A TOXWD_SMALL_BUFFERS build (for fuzzing, and the tests run in it) makes
// both tiny, so that small images cross every span and refill boundary.
#if defined(TOXWD_SMALL_BUFFERS)
inline constexpr std::uint64_t pnm_span_pixels = 24;
inline constexpr std::size_t pnm_cursor_buffer_size = 202;
#else
inline constexpr std::uint64_t pnm_span_pixels = 16384;
inline constexpr std::size_t pnm_cursor_buffer_size = std::size_t{256} << 10;
#endif
static_assert(pnm_span_pixels > 0 && pnm_span_pixels % 8 == 0, "a packed span starts on a byte");
static_assert(pnm_span_pixels * 6 <= pnm_cursor_buffer_size, "a pass's buffer holds the widest span (16-bit RGB)");
static_assert(pnm_cursor_buffer_size % 2 == 0, "a pass's buffer holds whole 16-bit samples");

struct pnm_cursor {
    const pnm_image* image = nullptr;
    std::uint64_t position = 0;  // raster bytes taken so far
    pm_block buffer;             // for a raster kept in its file
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t capacity = 0;       // bytes of `buffer` in use
    int pass = 0;                   // 0 for the first pass over a raster kept in its file
    bool check = false;             // samples read from the file are checked against maxval
    bool check_file_at_end = true;  // taking the raster's last bytes compares the file's status
};

// Opens a pass over the raster. Each pass over a raster kept in its file reads
// it again; every span it takes is checked against maxval (one vectorised
// maximum a span). The first pass reports a sample above maxval as the input's
// fault; a later pass, and one that finds the file shorter, as the file having
// changed. When a pass takes the raster's last bytes, the file's size and
// change times are compared with those it had when first read.
pnm_cursor pnm_cursor_open(const pnm_image& image);
// The read buffer a pass over `image` needs (none for a raster held in
// memory), for a caller that must have all its memory before its first byte
// of output; pnm_cursor_open(image, buffer) then opens the pass with it.
// Ends the run when there is no room for it.
pm_block pnm_cursor_buffer(const pnm_image& image);
pnm_cursor pnm_cursor_open(const pnm_image& image, pm_block buffer);
// The next `n` bytes of the raster (n at most pnm_cursor_buffer_size, whole
// samples).
const std::uint8_t* pnm_take(pnm_cursor& cursor, std::size_t n);

// The walk every reader of the raster makes: rows from the top, each in spans
// of at most pnm_span_pixels pixels, `visit(bytes, pixels, row, column)` for
// each (row and column of the span's first pixel, from 0), through a pass
// opened already. Stops when visit returns false; returns whether the walk
// ran to the end.
template <typename Visit>
bool pnm_each_span_of_rows(pnm_cursor& cursor, std::uint64_t first_row, std::uint64_t end_row, Visit&& visit) {
    const pnm_image& image = *cursor.image;
    const std::uint64_t width = image.width;
    for (std::uint64_t y = first_row; y < end_row; ++y) {
        for (std::uint64_t x = 0; x < width; x += pnm_span_pixels) {
            const std::size_t k = static_cast<std::size_t>(width - x < pnm_span_pixels ? width - x : pnm_span_pixels);
            const std::uint8_t* span = pnm_take(cursor, static_cast<std::size_t>(pnm_span_bytes(image.form, k)));
            if (!visit(span, k, y, x)) return false;
        }
    }
    return true;
}
template <typename Visit>
bool pnm_each_span(pnm_cursor& cursor, Visit&& visit) {
    return pnm_each_span_of_rows(cursor, 0, cursor.image->height, visit);
}

// A cursor in the same pass as `pass`, at row `first_row`: for rows walked
// beside the others, on another thread. It reads and checks samples as
// `pass` does, but does not compare the file's status when it takes the
// raster's last bytes, while other parts may still be reading: the caller
// does, with pnm_check_unchanged, once every part is done.
pnm_cursor pnm_cursor_open_part(const pnm_cursor& pass, std::uint64_t first_row);
// Ends the run when the file holding the image's raster is no longer as the
// last check (or the first read) found it, in a way that can change the
// raster's bytes: it now ends before the raster does, or its modification
// time, or its status change time with nothing else that moves it, changed
// while its size stayed. Nothing for a held raster.
void pnm_check_unchanged(const pnm_image& image);

// The same walk over a new pass.
template <typename Visit>
bool pnm_each_span(const pnm_image& image, Visit&& visit) {
    pnm_cursor cursor = pnm_cursor_open(image);
    return pnm_each_span(cursor, visit);
}
