/*
 * Hands out an image's raster in order, as pointers into held memory or into a buffer refilled
 * from the file. Opening a cursor fixes its pass number and whether samples are checked; pnm_take
 * then moves it forward, and on file data checks each span before returning it. Cursors for parts
 * of a pass have their own buffer and position but share the image and its file.
 */
#include "imagelib/pnm/pnm_cursor.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "imagelib/pnm/pnm_internal.h"

namespace {

// Reading at file offset `at` found the end of the file.
[[noreturn]] void fail_shrunk(const pnm_image& img, std::uint64_t at) {
    // Where the file ends now, unless it has grown again since.
    std::uint64_t end = at;
    // A larger size is ignored: the read at `at` has already found the end there.
    if (const std::optional<std::uint64_t> size = img.file->size(); size && *size < at) end = *size;
    const std::uint64_t shown = end >= img.input_start ? end - img.input_start : 0;
    if (end < img.raster_offset)
        pm_fail(pm_text::changed_ends_in_header, img.name.c_str(), static_cast<unsigned long long>(shown));
    // Rows count from 1 here: with 30-byte rows and 65 raster bytes left in the file, 65 / 30 + 1
    // names row 3.
    pm_fail(pm_text::changed_ends_in_raster, img.name.c_str(), static_cast<unsigned long long>(shown),
            static_cast<unsigned long long>((end - img.raster_offset) / img.row_bytes + 1), img.height);
}

}  // namespace

pm_block pnm_cursor_buffer(const pnm_image& image) {
    // No larger than the raster: a small image costs a small buffer. Each
    // pass fills it afresh.
    pm_block buffer;
    if (image.data() == nullptr && !pm_block_dense(buffer, static_cast<std::size_t>(std::min<std::uint64_t>(
                                                               pnm_cursor_buffer_size, image.raster_bytes))))
        pm_fail_memory(image.name.c_str());
    return buffer;
}

// For a raster in its file, `buffer` must come from pnm_cursor_buffer for the same image, since
// the capacity set here assumes that size.
pnm_cursor pnm_cursor_open(const pnm_image& image, pm_block buffer) {
    pnm_cursor cursor;
    cursor.image = &image;
    if (image.data() == nullptr) {
        cursor.pass = image.passes++;
        cursor.check = pnm_samples_can_exceed(image);
    }
    cursor.capacity = static_cast<std::size_t>(std::min<std::uint64_t>(pnm_cursor_buffer_size, image.raster_bytes));
    cursor.buffer = std::move(buffer);
    return cursor;
}

pnm_cursor pnm_cursor_open(const pnm_image& image) { return pnm_cursor_open(image, pnm_cursor_buffer(image)); }

pnm_cursor pnm_cursor_open_part(const pnm_cursor& pass, std::uint64_t first_row) {
    const pnm_image& image = *pass.image;
    pnm_cursor cursor;
    cursor.image = &image;
    // Takes over the pass number without raising image.passes, so a part of the first pass still
    // reports a bad sample as the input's fault.
    cursor.pass = pass.pass;
    cursor.check = pass.check;
    cursor.check_file_at_end = false;
    cursor.position = first_row * image.row_bytes;  // first_row <= height: no overflow
    const std::uint64_t left = image.raster_bytes - cursor.position;
    cursor.capacity = static_cast<std::size_t>(std::min<std::uint64_t>(pnm_cursor_buffer_size, left));
    if (image.data() == nullptr &&
        !pm_block_dense(cursor.buffer, static_cast<std::size_t>(std::min<std::uint64_t>(pnm_cursor_buffer_size, left))))
        pm_fail_memory(image.name.c_str());
    return cursor;
}

// For a raster in its file, the pointer holds only until the next call, which may move or
// overwrite the buffer.
const std::uint8_t* pnm_take(pnm_cursor& cursor, std::size_t n) {
    const pnm_image& img = *cursor.image;
    if (const std::uint8_t* held = img.data(); held != nullptr) {
        const std::uint8_t* p = held + cursor.position;
        cursor.position += n;
        return p;
    }
    if (cursor.end - cursor.begin < n) {
        // Keeps the unread tail: with 300-byte spans, a full 262144-byte buffer gives 873 spans
        // and leaves 244 bytes, which move to the front before at least 56 more are read.
        std::memmove(cursor.buffer.data, cursor.buffer.data + cursor.begin, cursor.end - cursor.begin);
        cursor.end -= cursor.begin;
        // With begin at 0, position is the raster offset of the buffer's first byte, so position +
        // end is the next byte to read.
        cursor.begin = 0;
        while (cursor.end < n) {
            // Never read past the raster: the file may go on with other data.
            std::uint64_t next = cursor.position + cursor.end;
            std::uint64_t left = img.raster_bytes - next;
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(cursor.capacity - cursor.end, left));
            const pm_read_result got =
                img.file->read_at(img.raster_offset + next, cursor.buffer.data + cursor.end, want);
            if (got.error != 0) pm_fail_read(img.name, got.error);
            if (got.bytes == 0) fail_shrunk(img, img.raster_offset + next);
            cursor.end += got.bytes;
        }
    }
    const std::uint8_t* p = cursor.buffer.data + cursor.begin;
    if (cursor.check) {
        const std::size_t bad = pnm_find_sample_above(img.form, img.maxval, p, n);
        // Must run before position advances, as it still names the raster offset of `p`.
        if (bad != n) pnm_fail_sample_at(img, p, bad, cursor.position, cursor.pass > 0);
    }
    cursor.begin += n;
    cursor.position += n;
    // Runs before the last span is returned, so a change found here ends the run before the reader
    // gets those bytes.
    if (cursor.position == img.raster_bytes && cursor.check_file_at_end) pnm_check_unchanged(img);
    return p;
}
