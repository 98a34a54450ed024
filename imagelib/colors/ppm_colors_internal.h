// What the colour-counting files share with one another and with the
// colour reducer, and no other part.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "imagelib/colors/ppm_colors.h"
#include "imagelib/system/pm_bytes.h"

// This run's key, drawn at the first call.
ppm_hash_key ppm_hash_key_for_run();

// ppm_key48 of a pixel as it lies in a 16-bit raster.
inline std::uint64_t ppm_key_rgb16(const std::uint8_t* px) {
    return std::uint64_t{pm_load_big16(px)} << 32 | std::uint64_t{pm_load_big16(px + 2)} << 16 | pm_load_big16(px + 4);
}

// The direct table's size: an entry of 16 bits per 24-bit colour.
inline constexpr std::size_t ppm_direct_bytes = std::size_t{2} << 24;

inline std::uint64_t ppm_image_pixels(const pnm_image& image) {
    return std::uint64_t{image.width} * std::uint64_t{image.height};
}

// The keys of the four pixels in the 12 bytes at px, from four overlapping
// 4-byte loads (the last one's low byte, the third pixel's, shifted out).
inline void ppm_keys_rgb8x4(const std::uint8_t* px, std::uint32_t* key) {
    if constexpr (std::endian::native == std::endian::little) {
        std::uint32_t a, b, c, d;
        std::memcpy(&a, px, 4);
        std::memcpy(&b, px + 3, 4);
        std::memcpy(&c, px + 6, 4);
        std::memcpy(&d, px + 8, 4);
        key[0] = a & 0xFFFFFFu;
        key[1] = b & 0xFFFFFFu;
        key[2] = c & 0xFFFFFFu;
        key[3] = d >> 8;
    } else {
        for (int i = 0; i < 4; ++i) key[i] = ppm_key_rgb8(px + 3 * i);
    }
}

// Makes `table` an empty direct table; false, with the table unchanged, when
// the system has no room for it.
bool ppm_make_direct(colorhash_table& table);
// An empty hash with room for `entries` keys at a load of at most one half.
colorhash_table ppm_make_hash(std::uint64_t entries);
// Inserts a key that is not yet present, from its slot on.
void ppm_hash_insert(colorhash_table& table, std::uint64_t key, std::uint64_t slot, std::uint32_t position);

// Counts a colour image's colours, up to `limit`, in order of first
// appearance, and with `out` records each pixel's position there in `bytes`
// bytes (1, or 2 most significant first); `out` may be the raster itself.
// Returns the pixels done: all of them, or those before the first colour over
// `limit`.
std::uint64_t ppm_map_colours(const pnm_image& image, std::size_t limit, ppm_color_list& colours, std::uint8_t* out,
                              unsigned bytes);
// Puts back the first `done` pixels of a raster that ppm_map_colours
// overwrote with their positions.
void ppm_restore_raster(std::uint8_t* raster, std::uint64_t done, unsigned bytes, bool wide,
                        const ppm_color_list& colours);
