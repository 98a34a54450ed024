// Counting the distinct colours of an image and finding each pixel's colour
// again, for colormapped dumps.
//
// Colours are numbered in order of first appearance (rows from the top,
// pixels from the left). Images with 8-bit samples use a direct table indexed
// by the 24-bit colour; its 64 MiB are reserved but only the pages of colours
// that occur are ever touched. Wider samples use an open-addressing hash.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "imagelib/pnm.h"

struct ppm_color {
    std::uint16_t r, g, b;
};
using colorhist_vector = std::vector<ppm_color>;

struct colorhash_table {
    // Direct table: entry [r << 16 | g << 8 | b] holds the position + 1, or 0.
    struct free_deleter { void operator()(std::uint32_t* p) const; };
    std::unique_ptr<std::uint32_t[], free_deleter> direct;
    // Hash: keys r << 32 | g << 16 | b, empty slots hold hash_empty.
    std::vector<std::uint64_t> keys;
    std::vector<std::uint32_t> positions;
    std::uint64_t mask = 0;
    int shift = 64;
};
inline constexpr std::uint64_t hash_empty = ~std::uint64_t{0};
inline constexpr std::uint32_t ppm_not_found = ~std::uint32_t{0};

// The distinct colours of a colour image in order of first appearance, and
// their number in *count; nothing when there are more than `limit`.
std::optional<colorhist_vector> ppm_computecolorhist(const pnm_image& image, int limit, int* count);

// A table from colour to position in the vector.
colorhash_table ppm_colorhisttocolorhash(const colorhist_vector& colors, int count);

inline std::uint64_t ppm_hash_slot(const colorhash_table& table, std::uint64_t key) {
    return (key * 0x9E3779B97F4A7C15ull) >> table.shift;
}

inline std::uint32_t ppm_lookup_key48(const colorhash_table& table, std::uint64_t key) {
    for (std::uint64_t slot = ppm_hash_slot(table, key);; slot = (slot + 1) & table.mask) {
        std::uint64_t k = table.keys[slot];
        if (k == key) return table.positions[slot];
        if (k == hash_empty) return ppm_not_found;
    }
}

// Position of a colour; ppm_not_found only for a colour not in the vector.
inline std::uint32_t ppm_lookupcolor(const colorhash_table& table, const ppm_color& c) {
    if (table.direct) {
        if ((c.r | c.g | c.b) > 255) return ppm_not_found;
        return table.direct[static_cast<std::uint32_t>(c.r) << 16 | static_cast<std::uint32_t>(c.g) << 8 | c.b] - 1;
    }
    return ppm_lookup_key48(table, static_cast<std::uint64_t>(c.r) << 32 | static_cast<std::uint64_t>(c.g) << 16 | c.b);
}

// Faster forms for a pixel as it lies in a compact raster.
inline std::uint32_t ppm_lookup_rgb8(const colorhash_table& table, const std::uint8_t* px) {
    return table.direct[static_cast<std::uint32_t>(px[0]) << 16 | static_cast<std::uint32_t>(px[1]) << 8 | px[2]] - 1;
}
inline std::uint64_t ppm_key_rgb16(const std::uint8_t* px) {
    return static_cast<std::uint64_t>(px[0]) << 40 | static_cast<std::uint64_t>(px[1]) << 32 |
           static_cast<std::uint64_t>(px[2]) << 24 | static_cast<std::uint64_t>(px[3]) << 16 |
           static_cast<std::uint64_t>(px[4]) << 8 | px[5];
}
