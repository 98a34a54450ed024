// What the colour reducer's files share: the histogram's cell coordinates,
// the colormap's choice and refinement, and the nearest-entry search.
#pragma once

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "imagelib/colors/ppm_colors_internal.h"
#include "imagelib/colors/ppm_reduce.h"
#include "imagelib/colors/ppm_reduce_kernels.h"
#include "imagelib/system/pm.h"
#include "imagelib/system/pm_mem.h"
#include "imagelib/system/pm_settings.h"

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

// A lookup grid of `cells` an axis over the colour cube: each level's cell
// and each cell's centre. For samples deeper than 8 bits whose colormap
// spans less than half the range, it spans only the colormap's levels
// (those beyond take the edge cells), so that a picture that uses a small
// part of the range, such as 12-bit samples at maxval 65535, is looked up
// as finely as one that uses all of it; others keep the grid over the
// whole range, whose cells a shift would only move.
struct reduce_lookup_grid {
    std::vector<std::uint8_t> coordinate;
    std::vector<unsigned> centre;
};
reduce_lookup_grid reduce_lookup_cells(const ppm_color_list& palette, unsigned maxval, unsigned cells);

inline std::uint32_t reduce_grid_index(unsigned r, unsigned g, unsigned b) {
    return r << (2 * ppm_histogram_bits) | g << ppm_histogram_bits | b;
}

// A colormap in the order of its samples: the reducer's colormaps leave in
// this order, whatever order their entries were found in.
inline void reduce_sort_colours(ppm_color_list& palette) {
    std::sort(palette.begin(), palette.end(),
              [](const ppm_color& a, const ppm_color& b) { return ppm_key48(a) < ppm_key48(b); });
}

// Squared RGB distance: below 2^34 for 16-bit samples.
inline std::uint64_t reduce_distance(const ppm_color& a, unsigned r, unsigned g, unsigned b) {
    const std::int64_t dr = std::int64_t{a.r} - r, dg = std::int64_t{a.g} - g, db = std::int64_t{a.b} - b;
    return static_cast<std::uint64_t>(dr * dr + dg * dg + db * db);
}

// For a picture whose colours occupy fewer cells than the colormap may
// hold: the histogram with finer points, so that the colormap can tell
// apart colours that share a cell. 16-bit colours listed exactly are a
// point each; otherwise each part a cell records (an 8-bit colour, or a
// 16-bit cell of the 256-a-side grid, at its centre) is a point, the cell's
// pixels shared evenly among its parts. Never more points than the grid has
// cells (reduce_split_points): past that, each cell's parts are joined into
// as many groups, neighbours in the cube, as that allows every cell.
ppm_histogram reduce_split_cells(const ppm_histogram& histogram);
inline constexpr std::size_t reduce_split_points = ppm_histogram_cells;

// The first colormap: at most `colours` boxes of the colour histogram cut
// where the variance falls most, each giving its mean.
ppm_color_list reduce_wu_cuts(const ppm_histogram& histogram, int colours);
// Rounds of k-means over the histogram's cells: each entry moves to the
// centroid of the cells nearest it; an entry that no cell chose, and room
// left in the colormap, go to the cells worst served. For the nearest-entry
// mapping (not `diffusion`), rounds until the colormap settles, then small
// colormaps try moving their least useful entries to the worst-served cell,
// kept where the error falls; error diffusion, which mixes what the
// colormap lacks, keeps a full colormap of 8-bit samples as it is and takes
// one round for deeper ones.
void reduce_kmeans(const ppm_histogram& histogram, ppm_color_list& palette, int colours, bool diffusion);
// For error diffusion: each entry moved away from the mean of its nearest
// few entries. Centroids pull a colormap inwards, and a colour beyond all its
// nearby entries cannot be mixed from them; entries on the edge of the
// colours move out, entries inside barely move. Colormaps of more than
// reduce_sharpen_limit entries are left as they are (the search for the
// neighbours is quadratic).
void reduce_sharpen(ppm_color_list& palette, unsigned maxval);
inline constexpr std::size_t reduce_sharpen_limit = 1024;
// The grey levels for a grey histogram: intervals cut where the variance
// falls most, then refined the same way; ascending.
ppm_color_list reduce_grey_levels(const ppm_histogram& histogram, int colours);

// The exactly nearest entry of a colormap, ties to the lower position,
// through two grids over the colour cube (8 and 32 cells an axis) whose
// cells list the only entries that can be nearest to a point inside them.
// A cell's list is made when the cell is first needed: a coarse cell's from
// the whole colormap, a fine cell's from its coarse cell's list.
class reduce_nearest {
public:
    // Without `fine`, only find_coarse may be used.
    reduce_nearest(const ppm_color_list& palette, unsigned maxval, bool fine = true);
    // The same through the coarse grid alone: for queries that rarely share
    // a fine cell.
    std::uint32_t find_coarse(unsigned r, unsigned g, unsigned b);
    std::uint32_t find(unsigned r, unsigned g, unsigned b) {
        const unsigned fr = coordinate_[r], fg = coordinate_[g], fb = coordinate_[b];
        const std::size_t cell = (std::size_t{fr} << (2 * fine_bits)) | (std::size_t{fg} << fine_bits) | fb;
        if (fine_[cell].start == unmade) make_fine(cell, fr, fg, fb);
        return nearest_in(fine_[cell], r, g, b);
    }

private:
    // Entries as the lists hold them: each one's samples and position at the
    // same index of four arrays, so that the distance loops run over whole
    // vectors of entries.
    struct entry_list {
        std::vector<std::uint16_t> r, g, b, position;
        std::size_t size() const { return r.size(); }
        void push(std::uint16_t er, std::uint16_t eg, std::uint16_t eb, std::uint16_t at) {
            r.push_back(er);
            g.push_back(eg);
            b.push_back(eb);
            position.push_back(at);
        }
    };
    struct list_at {
        std::uint32_t start = unmade;  // in entries before it in listed_
        std::uint32_t count = 0;
    };
    static constexpr std::uint32_t unmade = ~0u;
    // Fine cells of 8 levels of 8-bit samples: the cells a picture's
    // colours meet, and their lists, then stay in the second-level cache.
    // Coarse cells of 32 levels: each list costs a pass over the colormap,
    // and error diffusion's lookup asks a coarse cell for only a few points.
    static constexpr int fine_bits = 5, coarse_bits = 3;
    static constexpr unsigned fine_cells = 1u << fine_bits, coarse_cells = 1u << coarse_bits;
    static constexpr std::size_t max_listed = std::size_t{3} << 19;  // entries over all lists (12 MiB)
    static constexpr std::size_t listed_words = 4;                   // 16-bit words an entry takes

    std::uint32_t nearest_in(list_at list, unsigned r, unsigned g, unsigned b);
    // Distances in 32 bits for 8-bit samples (below 2^18), else in 64.
    template <typename Distance>
    std::uint32_t list_candidates(const reduce_box& x, const entry_list& from, std::size_t first, std::size_t n);
    reduce_box cell_box(unsigned cr, unsigned cg, unsigned cb, unsigned cells) const;
    // Appends to listed_ the entries of `from` (n of them from `first`) that
    // can be nearest to a point of `x`; the count appended.
    std::uint32_t candidates(const reduce_box& x, const entry_list& from, std::size_t first, std::size_t n);
    // A list's four arrays: samples r, g, b, then positions, `count` each.
    std::uint16_t* list_words(list_at list) const {
        return pm_block_array<std::uint16_t>(listed_) + std::size_t{list.start} * listed_words;
    }
    void make_coarse(std::size_t cell, unsigned cr, unsigned cg, unsigned cb);
    void make_fine(std::size_t cell, unsigned fr, unsigned fg, unsigned fb);

    unsigned maxval_;
    bool narrow_;
    const reduce_kernels& kernels_ = reduce_kernels_for(pm_settings_in_force().cpu);  // for every list
    std::vector<std::uint8_t> coordinate_;  // level -> fine coordinate; the coarse one is a quarter
    entry_list everyone_, copied_;
    // Every list made so far, one after another, each as its four arrays;
    // `listed_count_` entries in all. It starts in a shared huge page;
    // past a huge page it grows without copying.
    pm_block listed_;
    std::size_t listed_count_ = 0;
    // The loops' scratch, in the distances' width.
    struct scratch {
        std::vector<std::int32_t> narrow;
        std::vector<std::int64_t> wide;
        template <typename Distance>
        Distance* of() {
            if constexpr (sizeof(Distance) == 4)
                return narrow.data();
            else
                return wide.data();
        }
    };
    scratch near_, distance_;
    std::vector<list_at> coarse_, fine_;  // one fetch finds a cell's list
};

// Maps every pixel of `image` to its entry of `palette` (reduce_nearest, or
// error diffusion when `dither`), writing the positions, `position_bytes`
// each, to `out`, rows from the top. Each row is read before its positions
// are written, so `out` may be the held raster. With `moved`, the held
// raster's samples lie there, where 8-bit grey samples moved to make room
// for 2-byte positions, and are read from there rather than through a pass.
void reduce_map(const pnm_image& image, const ppm_color_list& palette, bool dither, unsigned position_bytes,
                std::uint8_t* out, const std::uint8_t* moved);

// Scratch whose size grows with the image (a row's worth, so up to 6 *
// 2^31 bytes): the size worked out in 64 bits and checked against what a
// vector can hold before it is asked for, so that no 32-bit size wraps and
// no std::length_error escapes; a failure ends the run as every other
// allocation does, saying what needed the bytes. `count` below 2^56.
template <typename T>
std::vector<T> reduce_scratch(std::uint64_t count, const char* need) {
    std::vector<T> v;
    const std::uint64_t bytes = count * sizeof(T);
    if (count > v.max_size()) pm_fail_memory(nullptr, need, bytes);
    try {
        v.resize(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
        pm_fail_memory(nullptr, need, bytes);
    }
    return v;
}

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
