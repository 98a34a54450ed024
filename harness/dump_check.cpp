/*
 * Decodes a finished dump held in memory and returns the first fault found as text, or an empty
 * string when there is none. The header words are read first and compared with each other, then
 * with the exact length of the dump, and only then are the colormap and raster read. The visual
 * class decides which depth, colour count and pixel bound suit the request, and check_pixels walks
 * the rows against that bound. The order matters, since later steps index the buffer by header
 * values that earlier steps have compared.
 */
#include "harness/dump_check.h"

#include <cstddef>

namespace {

std::uint32_t be32(const std::uint8_t* p) {
    // Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24 as an
    // int would reach the sign bit.
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Every pixel of every row below `bound`, and unused bits at the end of a row 0.
std::string check_pixels(const std::uint8_t* rows, std::uint64_t height, std::uint64_t width, std::uint32_t bpp,
                         std::uint64_t line, std::uint32_t bound) {
    for (std::uint64_t y = 0; y < height; ++y) {
        const std::uint8_t* r = rows + y * line;
        for (std::uint64_t x = 0; x < width; ++x) {
            std::uint32_t v = 0;
            switch (bpp) {
                case 1:
                    // The leftmost pixel is the highest bit: column index 10 is bit 5 of byte 1.
                    v = (r[x / 8] >> (7 - x % 8)) & 1u;
                    break;
                case 4:
                    v = x % 2 == 0 ? r[x / 2] >> 4 : r[x / 2] & 15u;
                    break;
                case 8:
                    v = r[x];
                    break;
                case 16:
                    v = std::uint32_t{r[2 * x]} << 8 | r[2 * x + 1];
                    break;
                case 32:
                    v = be32(r + 4 * x);
                    break;
            }
            if (v >= bound)
                return "pixel " + std::to_string(v) + " at row " + std::to_string(y + 1) + ", column " +
                       std::to_string(x + 1) + " is out of range (bound " + std::to_string(bound) + ")";
        }
        std::uint64_t used_bits = width * bpp;
        if (used_bits % 8 != 0) {
            unsigned spare = static_cast<unsigned>(8 - used_bits % 8);
            // Ten pixels at 1 bit use 10 bits of a 2-byte row, so 6 are spare and the mask is 63.
            if ((r[line - 1] & ((1u << spare) - 1u)) != 0)
                return "padding bits of row " + std::to_string(y + 1) + " are set";
        }
    }
    return "";
}

}  // namespace

std::string dump_check(std::string_view text, const dump_request& request) {
    const auto* dump = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t size = text.size();
    if (size < 4 * field_count) return "dump shorter than its header";
    std::uint32_t f[field_count];
    for (int i = 0; i < field_count; ++i) f[i] = be32(dump + 4 * i);
    if (f[f_file_version] != 7 || f[f_pixmap_format] != 2) return "wrong version or pixmap format";
    // The size comparison must come before the index. A minimum of 101 leaves room for the 100
    // header bytes and the name's zero byte.
    if (f[f_header_size] < 101 || f[f_header_size] > size || dump[f[f_header_size] - 1] != 0)
        return "window name not ended by its zero byte";
    if (f[f_pixmap_width] == 0 || f[f_pixmap_height] == 0) return "empty pixmap";
    if (f[f_window_width] != f[f_pixmap_width] || f[f_window_height] != f[f_pixmap_height])
        return "window size differs";
    const std::uint32_t bpp = f[f_bits_per_pixel];
    // check_pixels has no case for another width; it would read each pixel as 0 and pass it.
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 32) return "bits_per_pixel " + std::to_string(bpp);
    const std::uint64_t width = f[f_pixmap_width], height = f[f_pixmap_height];
    const std::uint64_t line = (width * bpp + 7) / 8;
    if (f[f_bytes_per_line] != line) return "bytes_per_line disagrees with the width";
    if (f[f_ncolors] > f[f_colormap_entries]) return "more colours than colormap entries";
    // Equality rejects trailing bytes as well as a short raster. A 101-byte header, 2 colours and
    // 10 by 3 pixels at 1 bit give 101 + 24 + 6 = 131.
    const std::uint64_t expected = std::uint64_t{f[f_header_size]} + 12ull * f[f_ncolors] + line * height;
    if (size != expected)
        return "dump has " + std::to_string(size) + " bytes, its header describes " + std::to_string(expected);

    const std::uint8_t* map = dump + f[f_header_size];
    for (std::uint32_t i = 0; i < f[f_ncolors]; ++i) {
        const std::uint8_t* e = map + 12 * std::uint64_t{i};
        // An entry's number must equal its index, so a pixel value finds its colour by position.
        if (be32(e) != i || e[10] != 7 || e[11] != 0) return "colormap entry " + std::to_string(i) + " malformed";
    }
    const std::uint8_t* rows = map + 12ull * f[f_ncolors];
    const std::uint32_t depth = static_cast<std::uint32_t>(request.depth);
    switch (f[f_visual_class]) {
        case 5:
            if (request.colours != 0) return "DirectColor despite -colors";
            if (f[f_pixmap_depth] != 24 || bpp != 32 || f[f_ncolors] != 0) return "DirectColor format wrong";
            // The bound of 2^24 makes the top byte of each 32-bit pixel 0.
            return check_pixels(rows, height, width, bpp, line, 1u << 24);
        case 3:
            if (request.direct) return "PseudoColor despite -directcolor";
            // -indexed bilevel: white and black, a byte a pixel, at any depth
            if (request.indexed && f[f_pixmap_depth] == 8 && bpp == 8 && f[f_ncolors] == 2 && map[4] == 0xFF &&
                map[12 + 4] == 0)
                return check_pixels(rows, height, width, bpp, line, 2);
            if (f[f_pixmap_depth] != depth || bpp != (depth <= 8 ? 8u : 16u)) return "PseudoColor format wrong";
            if (f[f_ncolors] == 0) return "PseudoColor without colours";
            // A full map of 2^depth entries is accepted too: with -colors 300 at depth 9, up to
            // 300 colours pass, and so do exactly 512.
            if (request.colours != 0 && f[f_ncolors] > static_cast<std::uint32_t>(request.colours) &&
                f[f_ncolors] != (1u << depth))
                return "more colours than -colors allows";
            return check_pixels(rows, height, width, bpp, line, f[f_ncolors]);
        case 0: {
            if (request.direct) return "StaticGray despite -directcolor";
            // A bilevel map runs from white to black, at any depth.
            if (f[f_pixmap_depth] == 1 && bpp == 1 && f[f_ncolors] == 2 && map[4] == 0xFF && map[5] == 0xFF) {
                if (map[12 + 4] != 0 || map[12 + 5] != 0) return "bilevel map not white then black";
                return check_pixels(rows, height, width, bpp, line, 2);
            }
            // Any other grey map needs one entry for each value of the requested depth, 16 at
            // depth 4.
            if (f[f_pixmap_depth] != depth || f[f_ncolors] != (1u << depth)) return "StaticGray format wrong";
            // A grey ramp runs from black up to white.
            std::uint32_t last = 0;
            for (std::uint32_t i = 0; i < f[f_ncolors]; ++i) {
                std::uint32_t level =
                    std::uint32_t{map[12 * std::uint64_t{i} + 4]} << 8 | map[12 * std::uint64_t{i} + 5];
                // Equal neighbours pass; only a fall is an error.
                if (level < last) return "grey ramp goes down";
                last = level;
            }
            if (last != 65535) return "grey ramp does not end at white";
            return check_pixels(rows, height, width, bpp, line, 1u << depth);
        }
        default:
            return "visual class " + std::to_string(f[f_visual_class]);
    }
}
