// Messages for malformed input that every raster reader gives alike, and the
// reader's notes.
#include <cstdarg>
#include <cstdio>

#include "imagelib/pnm/pnm_internal.h"
#include "imagelib/system/pm_bytes.h"

using ull = unsigned long long;

std::string pnm_describe_byte(int c) {
    if (c < 0) return "the end of the input";
    char text[16];
    // A space (0x20), control bytes and 0x7f fall outside this range, so they are shown in hex.
    if (c >= 0x21 && c < 0x7f)
        std::snprintf(text, sizeof text, "'%c'", c);
    else
        std::snprintf(text, sizeof text, "byte 0x%02x", c);
    return text;
}

void pnm_fail_truncated(const pnm_image& img, std::uint64_t row, std::uint64_t end_offset) {
    // Rows count from 0 in the code and from 1 in messages, so row 0 is reported as 1.
    pm_fail(pm_text::truncated_raster, img.name.c_str(), static_cast<ull>(end_offset), static_cast<ull>(row + 1),
            img.height);
}

void pnm_fail_sample(const pnm_image& img, unsigned value, std::uint64_t row, std::uint64_t column) {
    pm_fail(pm_text::sample_above_maxval, img.name.c_str(), value, img.maxval, static_cast<ull>(row + 1),
            static_cast<ull>(column + 1));
}

void pnm_fail_sample_at(const pnm_image& img, const std::uint8_t* p, std::size_t bad, std::uint64_t start,
                        bool read_again) {
    // With rows of 30 bytes and 3 one-byte channels, start 60 and bad 35 give offset 95: row 95 /
    // 30 = 3 and column 5 / 3 = 1, reported as row 4, column 2.
    std::uint64_t offset = start + bad;
    std::uint64_t row = offset / img.row_bytes;
    std::uint64_t sample_bytes = pnm_is_wide(img.form) ? 2 : 1;
    std::uint64_t column = (offset % img.row_bytes) / (sample_bytes * static_cast<unsigned>(pnm_channels(img.form)));
    unsigned value = sample_bytes == 2 ? pm_load_big16(p + bad) : p[bad];
    // This call does not return, so the message below is reached only for a raster read again.
    if (!read_again) pnm_fail_sample(img, value, row, column);
    pm_fail(pm_text::changed_sample, img.name.c_str(), value, static_cast<ull>(row + 1), static_cast<ull>(column + 1),
            img.maxval);
}

void pnm_note(pnm_image& img, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Expanded to text at once, because args cannot be used after va_end.
    img.notes.push_back(pm_vformat(format, args));
    va_end(args);
}
