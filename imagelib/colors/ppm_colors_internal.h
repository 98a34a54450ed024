// What the colour-counting files share with one another and with the
// colour reducer, and no other part.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "imagelib/colors/ppm_colors.h"
#include "imagelib/system/pm_bytes.h"

// A colour table takes one of two forms. Up to 256 colours of 8-bit samples
// go in a direct table indexed by the colour's 24 bits, whose entry holds
// 256 + the position (0 for a colour not there), so that one load both finds
// a colour and says whether it is there; it lies on ordinary pages, and only
// the pages colours land on are ever touched. Any other colours go in an
// open-addressing hash with linear probing, keyed afresh on every run (see
// ppm_hash_key). The count and the lookup of a palette's rows share them.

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

struct ppm_colour_table {
    // The direct table: 2^24 entries of 16 bits, indexed by ppm_key_rgb8;
    // empty when the table is the hash.
    pm_block direct;
    // The hash: one block of mask + 1 slot words, then as many positions. A
    // slot word is the key (ppm_key48) with ppm_hash_occupied set, and 0 when
    // empty, so a fresh block is an empty table: no pass to fill it, and one
    // huge page where two arrays would take hundreds of small ones.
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

inline const std::uint64_t* ppm_hash_words(const ppm_colour_table& table) {
    return pm_block_array<const std::uint64_t>(table.slots);
}
inline const std::uint32_t* ppm_hash_positions(const ppm_colour_table& table) {
    return pm_block_array<const std::uint32_t>(table.slots, 8 * (table.mask + 1));
}
inline std::uint64_t* ppm_hash_words(ppm_colour_table& table) { return pm_block_array<std::uint64_t>(table.slots); }
inline std::uint32_t* ppm_hash_positions(ppm_colour_table& table) {
    return pm_block_array<std::uint32_t>(table.slots, 8 * (table.mask + 1));
}

// The direct tables' index for an 8-bit colour: the three bytes as they lie
// in the raster.
inline std::uint32_t ppm_key_rgb8(std::uint32_t r, std::uint32_t g, std::uint32_t b) { return r | g << 8 | b << 16; }
inline std::uint32_t ppm_key_rgb8(const std::uint8_t* px) { return ppm_key_rgb8(px[0], px[1], px[2]); }
// The direct table's entries.
inline const std::uint16_t* ppm_direct_entries(const ppm_colour_table& table) {
    return pm_block_array<const std::uint16_t>(table.direct);
}
inline std::uint16_t* ppm_direct_entries(ppm_colour_table& table) {
    return pm_block_array<std::uint16_t>(table.direct);
}

inline std::uint64_t ppm_hash_slot(const ppm_colour_table& table, std::uint64_t key) {
    std::uint64_t x = (key ^ table.hash.mask) * table.hash.multiplier;
    x ^= x >> 32;
    return (x * 0xD6E8FEB86659FD93ull) >> table.shift;
}

// The position of `key`, looked for from `slot` (its ppm_hash_slot) on.
inline std::uint32_t ppm_lookup_key48_from(const ppm_colour_table& table, std::uint64_t key, std::uint64_t slot) {
    const std::uint64_t* words = ppm_hash_words(table);
    const std::uint64_t word = key | ppm_hash_occupied;
    for (;; slot = (slot + 1) & table.mask) {
        const std::uint64_t w = words[slot];
        if (w == word) return ppm_hash_positions(table)[slot];
        if (w == 0) return ppm_not_found;
    }
}

inline std::uint32_t ppm_lookup_key48(const ppm_colour_table& table, std::uint64_t key) {
    return ppm_lookup_key48_from(table, key, ppm_hash_slot(table, key));
}

// This run's key, drawn at the first call.
ppm_hash_key ppm_hash_key_for_run();

// Pixel i's position to out[Bytes * i], most significant byte first; nothing
// when Bytes is 0. The one writer of positions, for the count, the palette's
// lookup and the reducer's mapping.
template <unsigned Bytes>
inline void ppm_store_position(std::uint8_t* out, std::size_t i, std::uint32_t position) {
    if constexpr (Bytes == 1) {
        out[i] = static_cast<std::uint8_t>(position);
    } else if constexpr (Bytes == 2) {
        pm_store_big16(out + 2 * i, position);
    }
}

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
bool ppm_make_direct(ppm_colour_table& table);
// An empty hash with room for `entries` keys at a load of at most one half,
// and `tail` zero bytes of its user's after its positions, in the same block
// (ppm_hash_tail).
ppm_colour_table ppm_make_hash(std::uint64_t entries, std::uint64_t tail = 0);
inline std::uint8_t* ppm_hash_tail(ppm_colour_table& table) { return table.slots.data + 12 * (table.mask + 1); }
// Inserts a key that is not yet present, from its slot on.
void ppm_hash_insert(ppm_colour_table& table, std::uint64_t key, std::uint64_t slot, std::uint32_t position);

// Counts a colour image's colours, up to `limit`, in order of first
// appearance, and with `out` records each pixel's position there in `bytes`
// bytes (1, or 2 most significant first); `out` may be the raster itself.
// Without `out`, and with `table`, the table the colours were counted in
// goes to *table. Returns the pixels done: all of them, or those before the
// first colour over `limit`.
std::uint64_t ppm_map_colours(const pnm_image& image, std::size_t limit, ppm_color_list& colours, std::uint8_t* out,
                              unsigned bytes, ppm_colour_table* table = nullptr);

// A block of its own for `bytes` bytes of a palette's positions, beside a
// raster kept in its file: false, with the block unchanged, when they would
// take more than `affordable` bytes or the system has no room for them.
// Both palette producers ask it; a held raster takes its positions itself.
bool ppm_positions_block(std::uint64_t bytes, std::uint64_t affordable, pm_block& block);
// Puts back the first `done` pixels of a raster that ppm_map_colours
// overwrote with their positions.
void ppm_restore_raster(std::uint8_t* raster, std::uint64_t done, unsigned bytes, bool wide,
                        const ppm_color_list& colours);
