#include <algorithm>
#include <string>
#include <cerrno>
#include <cstring>
#include <optional>

#include "imagelib/pnm/pnm.h"
#include "imagelib/pnm/pnm_input.h"
#include "imagelib/pnm/pnm_internal.h"
#include "imagelib/pnm/pnm_number.h"
#include "imagelib/pnm/pnm_store.h"
#include "imagelib/system/pm_bytes.h"

using ull = unsigned long long;

void pnm_set_shape(pnm_shape& img, pnm_family family, std::uint32_t width, std::uint32_t height, unsigned maxval) {
    img.family = family;
    img.width = width;
    img.height = height;
    img.maxval = maxval;
    const bool wide = maxval > 255;
    switch (family) {
        case pnm_family::bilevel:
            img.form = pnm_sample_form::bits;
            break;
        case pnm_family::grey:
            img.form = wide ? pnm_sample_form::grey16 : pnm_sample_form::grey8;
            break;
        case pnm_family::colour:
            img.form = wide ? pnm_sample_form::rgb16 : pnm_sample_form::rgb8;
            break;
    }
    img.row_bytes = pnm_span_bytes(img.form, width);
    if (__builtin_mul_overflow(img.row_bytes, std::uint64_t{height}, &img.raster_bytes)) img.raster_bytes = UINT64_MAX;
}

std::uint64_t pnm_span_bytes(pnm_sample_form form, std::uint64_t pixels) {
    switch (form) {
        case pnm_sample_form::bits:
            return (pixels + 7) / 8;
        case pnm_sample_form::grey8:
            return pixels;
        case pnm_sample_form::grey16:
            return pixels * 2;
        case pnm_sample_form::rgb8:
            return pixels * 3;
        case pnm_sample_form::rgb16:
            return pixels * 6;
    }
    return 0;
}

namespace {

void skip_space_and_comments(pnm_input& in) {
    for (;;) {
        int c = pnm_peekc(in);
        if (pnm_is_space(c)) {
            ++in.pos;
        } else if (c == '#') {
            while (c >= 0 && c != '\n' && c != '\r') c = pnm_getc(in);
        } else {
            return;
        }
    }
}

// One unsigned decimal header number, which must end in white space, a
// comment or the end of the input. Without `digits`, a value above `limit`
// ends the run with the number's place and the limit; with it, `digits`
// receives the number as written, for the caller's message.
std::uint32_t read_header_number(pnm_input& in, const char* what, std::uint32_t limit, std::string* digits = nullptr) {
    const char* name = in.file->name.c_str();
    skip_space_and_comments(in);
    pnm_number n = digits == nullptr ? pnm_read_number(in, limit) : pnm_read_number(in);
    const ull at = n.offset;
    if (n.digits.empty()) {
        const int c = pnm_peekc(in);
        if (c < 0) pm_fail(pm_text::header_ends, name, what, at);
        pm_fail(pm_text::header_not_number, name, what, at, pnm_describe_byte(c).c_str());
    }
    if (digits == nullptr && n.value > limit)
        pm_fail(pm_text::header_number_too_large, name, what, at, static_cast<unsigned long>(limit));
    const int c = pnm_peekc(in);
    if (c >= 0 && !pnm_is_space(c) && c != '#')
        pm_fail(pm_text::header_after_number, name, what, pnm_describe_byte(c).c_str(),
                static_cast<ull>(pnm_offset(in)));
    if (digits != nullptr) *digits = std::move(n.digits);
    return n.value;
}

// A raster that ends after `have` of its bytes.
[[noreturn]] void fail_truncated(const pnm_image& img, std::uint64_t have, std::uint64_t end_offset) {
    pnm_fail_truncated(img, have / img.row_bytes, end_offset);
}

// Checks a held or streamed piece of raster that starts `start` bytes into
// the raster; samples above maxval end the run.
void check_samples(const pnm_image& img, const std::uint8_t* p, std::size_t n, std::uint64_t start) {
    std::size_t bad = pnm_find_sample_above(img.form, img.maxval, p, n);
    if (bad != n) pnm_fail_sample_at(img, p, bad, start, false);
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

void hold_raw_raster(pnm_input& in, pnm_image& img) {
    const std::uint64_t raster_bytes = img.raster_bytes;
    pnm_store store(img);
    std::uint64_t have = 0;
    // Bytes the header read brought in already.
    std::uint64_t buffered = std::min<std::uint64_t>(in.end - in.pos, raster_bytes);
    if (buffered > 0) {  // when none, the store has no block yet to copy into
        store.reserve(buffered);
        std::memcpy(store.data, in.buffer.data + in.pos, static_cast<std::size_t>(buffered));
        in.pos += static_cast<std::size_t>(buffered);
        have = buffered;
    }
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
    if (pnm_samples_can_exceed(img)) {
        for (std::uint64_t done = 0; done < raster_bytes;) {
            std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(raster_bytes - done, 1u << 20));
            // Whole samples per chunk: chunks are a multiple of 2 bytes.
            check_samples(img, store.data + done, chunk, done);
            done += chunk;
        }
    }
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

namespace {

// A PBM, PGM or PPM image whose magic number "P<digit>" has been read.
void read_pnm(pnm_input& in, pnm_image& img, int digit, const pnm_header_check& check_header) {
    const char* name = img.name.c_str();
    const int c1 = digit;
    img.format = 'P' * 256 + c1;
    const pnm_family family = c1 == '1' || c1 == '4'   ? pnm_family::bilevel
                              : c1 == '2' || c1 == '5' ? pnm_family::grey
                                                       : pnm_family::colour;
    const bool bilevel = family == pnm_family::bilevel;
    const bool plain = c1 <= '3';

    const std::uint32_t w = read_header_number(in, "width", pnm_max_dimension);
    const std::uint32_t h = read_header_number(in, "height", pnm_max_dimension);
    std::string maxval_digits;
    const std::uint32_t mv = bilevel ? 1 : read_header_number(in, "maxval", pnm_max_maxval, &maxval_digits);
    if (w == 0) pm_fail(pm_text::empty_image, name, "width");
    if (h == 0) pm_fail(pm_text::empty_image, name, "height");
    if (mv == 0 || mv > pnm_max_maxval) pm_fail(pm_text::maxval_range, name, maxval_digits.c_str(), pnm_max_maxval);
    pnm_set_shape(img, family, w, h, mv);
    if (check_header) check_header(img);

    if (plain) {
        skip_space_and_comments(in);
        pnm_read_plain(in, img);
    } else {
        // Exactly one white-space byte (or a comment line) ends a raw header.
        int c = pnm_getc(in);
        if (c == '#') {
            while (c >= 0 && c != '\n' && c != '\r') c = pnm_getc(in);
        }
        if (c < 0) fail_truncated(img, 0, pnm_offset(in));
        pnm_read_raw_raster(in, img);
    }
}

}  // namespace

pnm_image pnm_readpnm(pm_file& file, int* cols, int* rows, unsigned* maxval, int* format,
                      const pnm_header_check& check_header) {
    pnm_input in = pnm_input_open(file);
    pnm_image img;
    img.name = file.name;
    const char* name = file.name.c_str();

    int c0 = pnm_getc(in);
    int c1 = pnm_getc(in);
    if (c0 < 0) pm_fail(pm_text::empty_input, name);
    if (c0 != 'P' || c1 < '1' || c1 > '7') pnm_fail_bad_magic(in, c0, c1);
    if (c1 == '7')
        pnm_read_pam(in, img, check_header);
    else
        read_pnm(in, img, c1, check_header);
    pnm_note_following_image(in, img);
    // The caller's places, filled once the image is complete.
    *cols = static_cast<int>(img.width);
    *rows = static_cast<int>(img.height);
    *maxval = img.maxval;
    *format = img.format;
    return img;
}

[[noreturn]] void pnm_fail_sample_at(const pnm_image& img, const std::uint8_t* p, std::size_t bad, std::uint64_t start,
                                     bool read_again) {
    std::uint64_t offset = start + bad;
    std::uint64_t row = offset / img.row_bytes;
    std::uint64_t sample_bytes = pnm_is_wide(img.form) ? 2 : 1;
    std::uint64_t column = (offset % img.row_bytes) / (sample_bytes * static_cast<unsigned>(pnm_channels(img.form)));
    unsigned value = sample_bytes == 2 ? pm_load_big16(p + bad) : p[bad];
    if (!read_again) pnm_fail_sample(img, value, row, column);
    pm_fail(pm_text::changed_sample, img.name.c_str(), value, static_cast<ull>(row + 1), static_cast<ull>(column + 1),
            img.maxval);
}

bool pnm_samples_can_exceed(const pnm_image& img) {
    switch (img.form) {
        case pnm_sample_form::bits:
            return false;
        case pnm_sample_form::grey8:
        case pnm_sample_form::rgb8:
            return img.maxval < 255;
        case pnm_sample_form::grey16:
        case pnm_sample_form::rgb16:
            return img.maxval < 65535;
    }
    return true;
}
