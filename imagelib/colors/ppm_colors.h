// Counting the distinct colours of an image and finding each pixel's colour
// again, for colormapped dumps.
//
// Colours are numbered in order of first appearance (rows from the top,
// pixels from the left). ppm_computepalette counts them and records every
// pixel's position in the same pass, so the raster is read once.
//
// A colour table takes one of two forms. Up to 256 colours of 8-bit samples
// go in a direct table indexed by the colour's 24 bits, whose entry holds
// 256 + the position (0 for a colour not there), so that one load both finds
// a colour and says whether it is there; it lies on ordinary pages, and only
// the pages colours land on are ever touched. Any other colours go in an
// open-addressing hash with linear probing, keyed afresh on every run (see
// ppm_hash_key). The count and the lookup of a palette's rows share them.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "imagelib/system/pm_mem.h"
#include "imagelib/pnm/pnm.h"

struct ppm_color {
    std::uint16_t r, g, b;
};
// An image's colours, each once, in order of first appearance.
using ppm_color_list = std::vector<ppm_color>;

// The hash of the 48-bit keys: the key is XORed with a secret drawn from the
// system's entropy once a run, multiplied by a second, odd secret, then mixed
// (fold the high half down, multiply by a fixed odd constant); the slot is
// the top bits. No choice of colours can aim keys at one slot without the
// secrets, as it can under a fixed multiplier (every multiple of one
// well-chosen number shares a slot). The fold and second multiply matter too:
// with a keyed multiply-add alone, colours in an arithmetic progression still
// met long probe runs under some keys (mean 7 probes at load 1/2 in about one
// run in twelve), which linear probing is known to be sensitive to.
struct ppm_hash_key {
    std::uint64_t mask;        // XORed into the key
    std::uint64_t multiplier;  // odd
};

struct colorhash_table {
    // The direct table: 2^24 entries of 16 bits, indexed by ppm_key_rgb8;
    // empty when the table is the hash.
    pm_block direct;
    // The hash: one block of mask + 1 slot words, then as many positions. A
    // slot word is the key (r << 32 | g << 16 | b) with ppm_hash_occupied
    // set, and 0 when empty, so a fresh block is an empty table: no pass to
    // fill it, and one huge page where two arrays would take hundreds of
    // small ones.
    pm_block slots;
    ppm_hash_key hash{0, 1};
    std::uint64_t mask = 0;
    int shift = 64;  // the slot is the top bits of the mixed key
};
// The most colours the direct table holds, and the bit every entry of a
// colour there has set.
inline constexpr std::size_t ppm_direct_colours = 256;
inline constexpr unsigned ppm_direct_present = 0x100;
inline constexpr std::uint64_t ppm_hash_occupied = std::uint64_t{1} << 63;
inline constexpr std::uint32_t ppm_not_found = ~std::uint32_t{0};

inline const std::uint64_t* ppm_hash_words(const colorhash_table& table) {
    return pm_block_array<const std::uint64_t>(table.slots);
}
inline const std::uint32_t* ppm_hash_positions(const colorhash_table& table) {
    return pm_block_array<const std::uint32_t>(table.slots, 8 * (table.mask + 1));
}
inline std::uint64_t* ppm_hash_words(colorhash_table& table) { return pm_block_array<std::uint64_t>(table.slots); }
inline std::uint32_t* ppm_hash_positions(colorhash_table& table) {
    return pm_block_array<std::uint32_t>(table.slots, 8 * (table.mask + 1));
}

// A colour image's colours and, mostly, every pixel's position among them:
// what a colormapped dump is written from.
struct ppm_palette {
    ppm_color_list colours;  // in order of first appearance
    // Each pixel's position, rows from the top without padding, in
    // `position_bytes` bytes (1, or 2 most significant first), lying in
    // `own_positions`; null when the raster stays in its file and its
    // positions were not recorded (ppm_computepalette): the rows are then
    // made from the file again, each pixel looked up among the colours
    // (ppm_colorhisttocolorhash).
    const std::uint8_t* positions = nullptr;
    unsigned position_bytes = 1;
    pm_block own_positions;
};

// The most bytes of positions recorded beside a raster kept in its file:
// 256 MiB, past which a second reading of the file costs less than the
// memory. Tests set less, to make the rows from the file on small images.
std::uint64_t ppm_positions_affordable();
void ppm_set_positions_affordable(std::uint64_t bytes);

// Counts the colours of a colour image and records each pixel's position in
// `position_bytes` bytes (1 or 2: 1 needs `limit` <= 256), in one pass over
// the raster. A raster held in memory becomes the positions: each pixel's
// position is written over it as it is read (the positions take at most a
// third of its bytes), and its block then moves to the palette. One kept in its file is
// read once and the positions get a block of their own, when it takes at
// most ppm_positions_affordable() bytes and can be had; otherwise the
// palette has its colours and no positions, and memory does not grow with
// the raster. With more than `limit` colours: nothing, and the image holds
// its raster as it was.
std::optional<ppm_palette> ppm_computepalette(pnm_image& image, int limit, unsigned position_bytes, int* count);

// A table from colour to position in the vector.
colorhash_table ppm_colorhisttocolorhash(const ppm_color_list& colours, int count);

// The direct tables' index for an 8-bit colour: the three bytes as they lie
// in the raster.
inline std::uint32_t ppm_key_rgb8(std::uint32_t r, std::uint32_t g, std::uint32_t b) { return r | g << 8 | b << 16; }
inline std::uint32_t ppm_key_rgb8(const std::uint8_t* px) { return ppm_key_rgb8(px[0], px[1], px[2]); }
// The direct table's entries.
inline const std::uint16_t* ppm_direct_entries(const colorhash_table& table) {
    return pm_block_array<const std::uint16_t>(table.direct);
}
inline std::uint16_t* ppm_direct_entries(colorhash_table& table) { return pm_block_array<std::uint16_t>(table.direct); }

// The hash's key for a colour of up to 16-bit components.
inline std::uint64_t ppm_key48(const ppm_color& c) {
    return static_cast<std::uint64_t>(c.r) << 32 | static_cast<std::uint64_t>(c.g) << 16 | c.b;
}

inline std::uint64_t ppm_hash_slot(const colorhash_table& table, std::uint64_t key) {
    std::uint64_t x = (key ^ table.hash.mask) * table.hash.multiplier;
    x ^= x >> 32;
    return (x * 0xD6E8FEB86659FD93ull) >> table.shift;
}

// The position of `key`, looked for from `slot` (its ppm_hash_slot) on.
inline std::uint32_t ppm_lookup_key48_from(const colorhash_table& table, std::uint64_t key, std::uint64_t slot) {
    const std::uint64_t* words = ppm_hash_words(table);
    const std::uint64_t word = key | ppm_hash_occupied;
    for (;; slot = (slot + 1) & table.mask) {
        const std::uint64_t w = words[slot];
        if (w == word) return ppm_hash_positions(table)[slot];
        if (w == 0) return ppm_not_found;
    }
}

inline std::uint32_t ppm_lookup_key48(const colorhash_table& table, std::uint64_t key) {
    return ppm_lookup_key48_from(table, key, ppm_hash_slot(table, key));
}

// Position of a colour; ppm_not_found only for a colour not in the vector.
inline std::uint32_t ppm_lookupcolor(const colorhash_table& table, const ppm_color& c) {
    if (table.direct.data != nullptr) {
        if ((c.r | c.g | c.b) > 255) return ppm_not_found;
        const unsigned entry = ppm_direct_entries(table)[ppm_key_rgb8(c.r, c.g, c.b)];
        return entry != 0 ? entry - ppm_direct_present : ppm_not_found;
    }
    return ppm_lookup_key48(table, ppm_key48(c));
}
