// Counting the distinct colours of an image and finding each pixel's colour
// again, for colormapped dumps.
//
// Colours are numbered in order of first appearance (rows from the top,
// pixels from the left). ppm_computepalette counts them and records every
// pixel's position in the same pass, so the raster is read once; where the
// positions cannot be had, the palette keeps the table the count found the
// colours in, and the rows are looked up there as the raster is read again.
// A colour table's form (a direct table for up to 256 8-bit colours, else a
// hash keyed afresh on every run) is the colour part's own business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "imagelib/system/pm_mem.h"
#include "imagelib/pnm/pnm.h"

struct ppm_color {
    std::uint16_t r, g, b;
};
// An image's colours, each once, in order of first appearance.
using ppm_color_list = std::vector<ppm_color>;

// A colour as one number, r << 32 | g << 16 | b: for comparing and ordering colours.
inline std::uint64_t ppm_key48(const ppm_color& c) {
    return static_cast<std::uint64_t>(c.r) << 32 | static_cast<std::uint64_t>(c.g) << 16 | c.b;
}

// The table's insides, which only the colour part sees.
struct ppm_colour_table;

// A table from colour to position in a colour list.
class colorhash_table {
public:
    colorhash_table();
    explicit colorhash_table(ppm_colour_table table);
    colorhash_table(colorhash_table&&) noexcept;
    colorhash_table& operator=(colorhash_table&&) noexcept;
    ~colorhash_table();
    // Null for a table that holds nothing (default-made or moved from).
    const ppm_colour_table* get() const { return table_.get(); }

private:
    std::unique_ptr<ppm_colour_table> table_;
};

inline constexpr std::uint32_t ppm_not_found = ~std::uint32_t{0};

// The distinct colours of a colour image in order of first appearance, and
// their number in *count; nothing when there are more than `limit`.
std::optional<ppm_color_list> ppm_computecolorhist(const pnm_image& image, int limit, int* count);

// A table from colour to position in the vector.
colorhash_table ppm_colorhisttocolorhash(const ppm_color_list& colours, int count);

// Position of a colour; ppm_not_found only for a colour not in the vector.
std::uint32_t ppm_lookupcolor(const colorhash_table& table, const ppm_color& c);

// A colour image's colours and, mostly, every pixel's position among them:
// what a colormapped dump is written from.
class ppm_palette {
public:
    // Colours with each pixel's position, rows from the top without padding,
    // in `position_bytes` bytes (1, or 2 most significant first), from the
    // start of `positions`.
    ppm_palette(ppm_color_list colours, unsigned position_bytes, pm_block positions);
    // Colours without positions, whose pixels are found in `table`, a table
    // of these colours, as the raster is read again.
    ppm_palette(ppm_color_list colours, unsigned position_bytes, colorhash_table table);

    const ppm_color_list& colours() const { return colours_; }
    unsigned position_bytes() const { return position_bytes_; }
    // Each pixel's position; null when they were not recorded.
    const std::uint8_t* positions() const { return positions_.data; }
    // For a palette without positions: the positions of the `pixels` pixels
    // at `span`, samples as the raster holds them (8-bit, or 16-bit when
    // `wide`), to `dest` in position_bytes() bytes each. Returns the pixels
    // found: all of them, or those before the first whose colour is not
    // among the palette's.
    std::size_t look_up(const std::uint8_t* span, std::size_t pixels, bool wide, std::uint8_t* dest) const;

private:
    ppm_color_list colours_;
    unsigned position_bytes_;
    pm_block positions_;
    colorhash_table table_;
};

// Counts the colours of a colour image and records each pixel's position in
// `position_bytes` bytes (1 or 2: 1 needs `limit` <= 256), in one pass over
// the raster. A raster held in memory becomes the positions: each pixel's
// position is written over it as it is read (the positions take at most a
// third of its bytes), and its block then moves to the palette. One kept in
// its file is read once and the positions get a block of their own, when it
// takes at most pm_settings' positions_affordable bytes and can be had;
// otherwise the palette has its colours and the count's table, no
// positions, and memory does not grow with the raster. With more than
// `limit` colours: nothing, and the image holds its raster as it was.
std::optional<ppm_palette> ppm_computepalette(pnm_image& image, int limit, unsigned position_bytes, int* count);
