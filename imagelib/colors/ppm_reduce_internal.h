// What the colour reducer's files share: the histogram's cell coordinates,
// the colormap's choice and refinement, and the nearest-entry search.
#pragma once

#include <cstdint>
#include <vector>

#include "imagelib/colors/ppm_reduce.h"

// A level's coordinate on an axis of `cells` cells over 0..maxval: the
// levels split as evenly as integers allow.
inline unsigned reduce_coordinate(unsigned level, unsigned maxval, unsigned cells) {
    return static_cast<unsigned>(std::uint64_t{level} * cells / (std::uint64_t{maxval} + 1));
}
// The first level of coordinate `c` (c may be `cells`: one past the last level).
inline unsigned reduce_coordinate_start(unsigned c, unsigned maxval, unsigned cells) {
    return static_cast<unsigned>((std::uint64_t{c} * (std::uint64_t{maxval} + 1) + cells - 1) / cells);
}
// Every level's coordinate, looked up rather than divided in the hot loops.
std::vector<std::uint8_t> reduce_coordinate_table(unsigned maxval, unsigned cells);

inline std::size_t reduce_cell_index(unsigned r, unsigned g, unsigned b) {
    return std::size_t{r} << (2 * ppm_histogram_bits) | std::size_t{g} << ppm_histogram_bits | b;
}

// Squared RGB distance: below 2^34 for 16-bit samples.
inline std::uint64_t reduce_distance(const ppm_color& a, unsigned r, unsigned g, unsigned b) {
    const std::int64_t dr = std::int64_t{a.r} - r, dg = std::int64_t{a.g} - g, db = std::int64_t{a.b} - b;
    return static_cast<std::uint64_t>(dr * dr + dg * dg + db * db);
}

// The first colormap: at most `colours` boxes of the colour histogram cut
// where the variance falls most, each giving its mean.
ppm_color_list reduce_wu_cuts(const ppm_histogram& histogram, int colours);
// Rounds of k-means over the histogram's cells: each entry moves to the
// centroid of the cells nearest it; an entry that no cell chose, and room
// left in the colormap, go to the cells worst served.
void reduce_kmeans(const ppm_histogram& histogram, ppm_color_list& palette, int colours);
// The grey levels for a grey histogram: intervals cut where the variance
// falls most, then refined the same way; ascending.
ppm_color_list reduce_grey_levels(const ppm_histogram& histogram, int colours);

// The exactly nearest entry of a colormap, ties to the lower position: a
// coarse grid over the colour cube whose cells list the only entries that
// can be nearest to a point inside them (made when a cell is first needed),
// and a cache of colours already looked up.
class reduce_nearest {
public:
    reduce_nearest(const ppm_color_list& palette, unsigned maxval);
    std::uint32_t find(unsigned r, unsigned g, unsigned b) {
        const std::uint64_t key = std::uint64_t{r} << 32 | std::uint64_t{g} << 16 | b;
        const std::size_t slot = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - cache_bits));
        if (cache_keys_[slot] == key) return cache_entries_[slot];
        const std::uint32_t entry = search(r, g, b);
        cache_keys_[slot] = key;
        cache_entries_[slot] = static_cast<std::uint16_t>(entry);
        return entry;
    }
    // Without the cache: for tests and for the refinement, whose queries
    // rarely repeat.
    std::uint32_t search(unsigned r, unsigned g, unsigned b);

private:
    static constexpr int cache_bits = 16;
    static constexpr unsigned grid = 16;           // cells per axis
    static constexpr std::uint32_t unmade = ~0u;
    static constexpr std::uint32_t every = ~0u - 1;  // the cell's list would be too long: scan all
    static constexpr std::size_t max_listed = std::size_t{2} << 20;  // entries over all lists
    void make_cell(std::size_t cell, unsigned cr, unsigned cg, unsigned cb);

    const ppm_color_list& palette_;
    unsigned maxval_;
    std::vector<std::uint8_t> coordinate_;
    std::vector<std::uint32_t> cell_start_;  // into listed_, or unmade / every
    std::vector<std::uint32_t> cell_count_;
    std::vector<std::uint16_t> listed_;
    std::vector<std::uint64_t> cache_keys_;
    std::vector<std::uint16_t> cache_entries_;
};

// floor(a * b / c) for a quotient below 2^64, without a 128-bit type (some
// 32-bit hosts have none): the product in two halves, then long division.
std::uint64_t reduce_mul_div(std::uint64_t a, std::uint64_t b, std::uint64_t c);

// Weights for the variance arithmetic: the counts scaled down together so
// that they add up to at most about 2^24, and a non-empty count stays at
// least 1. Squared sums of such weights times 16-bit levels stay within 64 bits.
inline int reduce_weight_shift(std::uint64_t pixels) {
    int shift = 0;
    while ((pixels >> shift) > (std::uint64_t{1} << 24)) ++shift;
    return shift;
}
inline std::uint64_t reduce_weight(std::uint64_t count, int shift) {
    return (count + (std::uint64_t{1} << shift) - 1) >> shift;
}
