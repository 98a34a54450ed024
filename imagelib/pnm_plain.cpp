// Plain (text) rasters, tokenised straight from the input buffer into the
// compact held raster. The number state survives buffer refills, so tokens
// may straddle them.
#include <cstdio>

#include "imagelib/pnm_internal.h"
#include "imagelib/pnm_store.h"

using ull = unsigned long long;

namespace {

// Printable characters are shown quoted, and everything else in hex, so a space or control byte
// stays visible: 0x07 becomes "byte 0x07".
std::string describe(int c) {
    char text[16];
    if (c >= 0x21 && c < 0x7f)
        std::snprintf(text, sizeof text, "'%c'", c);
    else
        std::snprintf(text, sizeof text, "byte 0x%02x", c);
    return text;
}

// Here `pixel` counts from zero across the whole raster, while the message counts rows and columns
// from one: with width 4, pixel 9 is row 3, column 2. The width must not be zero.
[[noreturn]] void fail_character(const pnm_image& img, int c, std::uint64_t offset, std::uint64_t pixel) {
    std::uint64_t w = static_cast<std::uint64_t>(img.width);
    pm_error("%s: unexpected %s in the raster at byte offset %llu (row %llu, column %llu)", img.name.c_str(),
             describe(c).c_str(), static_cast<ull>(offset), static_cast<ull>(pixel / w + 1),
             static_cast<ull>(pixel % w + 1));
}

[[noreturn]] void fail_short(const pnm_image& img, std::uint64_t pixel, std::uint64_t offset) {
    pm_error("%s: truncated raster: the input ends at byte offset %llu, in row %llu of %d", img.name.c_str(),
             static_cast<ull>(offset), static_cast<ull>(pixel / static_cast<std::uint64_t>(img.width) + 1),
             img.height);
}

// Packs one digit per pixel, most significant bit first, and starts each row on a new byte. Digits
// need no white space between them, so "0110" is four pixels.
void read_plain_bits(pnm_input& in, pnm_image& img, pnm_store& store) {
    const std::uint32_t w = static_cast<std::uint32_t>(img.width);
    const std::uint64_t h = static_cast<std::uint64_t>(img.height);
    std::uint64_t row = 0;
    std::uint32_t col = 0;
    std::uint64_t out = 0;
    unsigned acc = 0;
    for (;;) {
        if (in.pos == in.end && !pnm_refill(in)) fail_short(img, row * w + col, pnm_offset(in));
        // Each input byte adds at most one bit: room for as many bytes suffices.
        store.reserve(out + (in.end - in.pos) + 1);
        // Growing the store may move its block, so this pointer is fetched again after each
        // reserve and must not be kept across one.
        std::uint8_t* dest = store.data;
        const std::uint8_t* p = in.buffer.data + in.pos;
        const std::uint8_t* e = in.buffer.data + in.end;
        while (p < e) {
            unsigned c = *p++;
            // '0' and '1' differ only in the lowest bit, so setting it makes both equal to '1'; c
            // & 1 is then the pixel.
            if ((c | 1u) == '1') {
                acc |= (c & 1u) << (7 - (col & 7));
                ++col;
                // A row whose width is no multiple of 8 ends in a partly filled byte: width 10
                // takes two bytes, the second with its low six bits zero.
                if ((col & 7) == 0 || col == w) {
                    dest[out++] = static_cast<std::uint8_t>(acc);
                    acc = 0;
                    if (col == w) {
                        col = 0;
                        if (++row == h) {
                            // Stops just after the last digit, so whatever follows the raster
                            // stays unconsumed in the buffer.
                            in.pos = static_cast<std::size_t>(p - in.buffer.data);
                            return;
                        }
                    }
                }
            } else if (!pnm_is_space(static_cast<int>(c))) {
                // p has already moved past the offending byte, hence the - 1.
                fail_character(img, static_cast<int>(c), in.buffer_offset + static_cast<std::uint64_t>(p - 1 - in.buffer.data),
                               row * w + col);
            }
        }
        in.pos = in.end;
    }
}

// Wide selects two bytes per stored sample instead of one. Unlike bits, samples must be separated
// by white space, since a number is complete only when something other than a digit follows it.
template <bool Wide>
void read_plain_samples(pnm_input& in, pnm_image& img, pnm_store& store, std::uint64_t raster_bytes) {
    const std::uint64_t total = raster_bytes / (Wide ? 2 : 1);
    const std::uint64_t channels = static_cast<std::uint64_t>(pnm_channels(img.layout));
    const std::uint32_t maxval = img.maxval;
    std::uint64_t count = 0;
    std::uint32_t value = 0;
    // Tells a sample of 0 from no digits at all, as value is 0 in both cases.
    bool in_number = false;
    // Checks and stores the finished number, then clears the number state for the next one. The
    // caller must have reserved room for it, and must compare count with total afterwards.
    auto emit = [&](std::uint8_t* dest, std::uint64_t offset) {
        if (value > maxval) {
            std::uint64_t pixel = count / channels;
            std::uint64_t w = static_cast<std::uint64_t>(img.width);
            // Past this bound digits were dropped, so the value is no longer what the input says;
            // the message gives the offset instead.
            if (value > 99999999)
                pm_error("%s: sample at byte offset %llu exceeds maxval %u (row %llu, column %llu)", img.name.c_str(),
                         static_cast<ull>(offset), maxval, static_cast<ull>(pixel / w + 1),
                         static_cast<ull>(pixel % w + 1));
            pm_error("%s: sample %u exceeds maxval %u at row %llu, column %llu", img.name.c_str(), value, maxval,
                     static_cast<ull>(pixel / w + 1), static_cast<ull>(pixel % w + 1));
        }
        if constexpr (Wide) {
            // High byte first: 300 is stored as 0x01, 0x2c.
            dest[2 * count] = static_cast<std::uint8_t>(value >> 8);
            dest[2 * count + 1] = static_cast<std::uint8_t>(value);
        } else {
            dest[count] = static_cast<std::uint8_t>(value);
        }
        ++count;
        value = 0;
        in_number = false;
    };
    for (;;) {
        if (in.pos == in.end && !pnm_refill(in)) {
            // The last sample needs no white space after it.
            if (in_number) {
                store.reserve((count + 1) * (Wide ? 2 : 1));
                emit(store.data, pnm_offset(in));
                if (count == total) return;
            }
            // Reached between numbers, or after a final number that still left the raster
            // incomplete.
            fail_short(img, count / channels, pnm_offset(in));
        }
        // A sample takes at least one input byte.
        store.reserve((count + (in.end - in.pos) + 1) * (Wide ? 2 : 1));
        std::uint8_t* dest = store.data;
        const std::uint8_t* base = in.buffer.data;
        const std::uint8_t* p = base + in.pos;
        const std::uint8_t* e = base + in.end;
        while (p < e) {
            unsigned c = *p++;
            // Unsigned subtraction wraps characters below '0' to huge values, so the single
            // comparison rejects both sides of the digit range.
            unsigned digit = c - '0';
            if (digit < 10) {
                // Saturates well above any maxval, so the value stays exact
                // enough to report and never overflows.
                value = value > 99999999 ? value : value * 10 + digit;
                in_number = true;
            } else if (pnm_is_space(static_cast<int>(c))) {
                // Only the first white space after a number ends a sample; further spaces and line
                // ends are skipped, so line breaks need not match rows.
                if (in_number) {
                    emit(dest, in.buffer_offset + static_cast<std::uint64_t>(p - base));
                    if (count == total) {
                        in.pos = static_cast<std::size_t>(p - base);
                        return;
                    }
                }
            } else {
                fail_character(img, static_cast<int>(c), in.buffer_offset + static_cast<std::uint64_t>(p - 1 - base),
                               count / channels);
            }
        }
        in.pos = in.end;
    }
}

}  // namespace

// raster_bytes must agree with the width, height and layout in img: it caps the store, while the
// bit reader stops by rows and columns alone. The cap also trims the generous reservations, which
// count input bytes rather than samples.
void pnm_read_plain(pnm_input& in, pnm_image& img, std::uint64_t raster_bytes) {
    pnm_store store;
    store.limit = raster_bytes;
    store.name = img.name.c_str();
    switch (img.layout) {
        case pnm_layout::bits: read_plain_bits(in, img, store); break;
        case pnm_layout::gray8:
        case pnm_layout::rgb8: read_plain_samples<false>(in, img, store, raster_bytes); break;
        case pnm_layout::gray16:
        case pnm_layout::rgb16: read_plain_samples<true>(in, img, store, raster_bytes); break;
    }
    img.held = std::move(store.block);
    img.data = img.held.data;
}
