// Colour reduction: a colormap of at most N colours chosen for an image that
// has more, and every pixel mapped to it, in two passes over the raster.
//
// The first pass (ppm_computehistogram) counts the distinct colours and
// gathers the statistics a colormap is chosen from: for colour images a grid
// of 64 x 64 x 64 cells, each holding its pixel count and the sums of its
// pixels' samples, so that a cell's centroid is exact; for grey images the
// count of every level. From it ppm_reducecolors decides whether the colours
// fit already; when they do not, the second pass chooses the colormap
// (variance-minimising box cuts, then rounds of k-means over the cells) and
// maps every pixel to it, by Floyd-Steinberg error diffusion in serpentine
// order or to the exactly nearest entry.
//
// Everything that decides an output byte is integer arithmetic, so the same
// image gives the same bytes on every host. Scratch memory stays within
// 16 MiB whatever the image for colormaps of up to 4096 colours, apart from
// rows that grow with its width; larger colormaps add their own search
// tables and sums, to about 24 MiB in all at 65536 on one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "imagelib/colors/ppm_colors.h"
#include "imagelib/pnm/pnm.h"
#include "imagelib/system/pm_mem.h"

// One histogram cell: pixels and the sums of their samples (sample scale;
// 2^43 pixels of 16-bit samples stay below 2^59).
struct ppm_histogram_cell {
    std::uint64_t count, r, g, b;
};
inline constexpr int ppm_histogram_bits = 6;  // cell coordinate bits per channel
// A colour (ppm_key48 order: r << 32 | g << 16 | b) and its pixels.
struct ppm_colour_count {
    std::uint64_t key, count;
};
inline constexpr std::size_t ppm_histogram_cells = std::size_t{1} << (3 * ppm_histogram_bits);

// One read of the raster: how many distinct colours the image has, and the
// statistics a colormap is chosen from.
struct ppm_histogram {
    std::uint64_t distinct = 0;  // distinct colours (grey levels for grey input) counted
    bool distinct_exact = true;  // false: the image has more than `distinct` (counting stopped at a bound)
    std::uint64_t pixels = 0;
    pnm_sample_form form = pnm_sample_form::rgb8;
    unsigned maxval = 0;
    // Colour: the `occupied` cells that hold a pixel, in the order the walk
    // from the top met them (a cell's place in the grid follows from its
    // centroid, which lies inside it).
    // Grey: maxval + 1 counts (std::uint64_t), one a level.
    pm_block cells;
    std::size_t occupied = 0;
    // Colour: beside each cell, which of its 4 x 4 x 4 parts it holds, a bit
    // each: bit 16 r + 4 g + b for the part r, g, b into the cell. For 8-bit
    // samples a part is a colour (a cell spans at most 4 levels an axis);
    // for 16-bit ones, a cell of the grid of 256 an axis, where the
    // picture's 8-bit version has at most a colour or two an axis.
    pm_block cell_colours;
    // 16-bit colour of at most ppm_distinct_bound colours: each of them and
    // its pixels (`listed` of them, ordered by colour); empty past the bound.
    pm_block colour_counts;
    std::size_t listed = 0;

    const ppm_histogram_cell* colour_cells() const { return pm_block_array<const ppm_histogram_cell>(cells); }
    const std::uint64_t* colours_in_cells() const { return pm_block_array<const std::uint64_t>(cell_colours); }
    const ppm_colour_count* listed_colours() const { return pm_block_array<const ppm_colour_count>(colour_counts); }
    const std::uint64_t* grey_counts() const { return pm_block_array<const std::uint64_t>(cells); }
};

// Distinct 16-bit colours are counted exactly up to this many; past it the
// count stops (distinct_exact false), since no colormap holds more.
inline constexpr std::uint64_t ppm_distinct_bound = std::uint64_t{1} << 17;

// Reads the raster once (one pass, which checks samples and file changes).
// Accepts the sample forms rgb8, rgb16, grey8, grey16 (not bits).
ppm_histogram ppm_computehistogram(const pnm_image& image);

// What ppm_reducecolors came to.
struct ppm_reduction {
    std::uint64_t distinct = 0;  // distinct colours (grey levels for grey input) counted
    bool distinct_exact = true;  // false: the image has more than `distinct`
    bool reduced = false;        // the colours were chosen for the image, which had more than asked for
    // The image's palette; none for grey levels that fit already.
    std::optional<ppm_palette> palette;
};

// Reduces the image to at most `colours` (2..65536) colours, deciding first,
// from one read of the raster (ppm_computehistogram), whether its colours fit
// already. A colour image whose colours fit keeps them: its palette is
// ppm_computepalette's, the colours in order of first appearance (a raster
// kept in its file that shows more of them on this second reading was
// rewritten, and ends the run). Grey levels that fit give no palette. Other
// images are reduced: `reducing`, when given, is called first; then the
// colormap is chosen and every pixel mapped to it (Floyd-Steinberg error
// diffusion when `dither`, else the exactly nearest entry by squared RGB
// distance, ties to the lower position), in one more pass over the raster.
// The colours are in the image's sample scale (grey input gives r = g = b),
// ordered by their sample values. Positions, one per pixel, rows from the
// top without padding, take `position_bytes` (1, or 2 most significant
// first; 1 needs colours <= 256). A raster held in memory is overwritten by
// the positions (each row is read before its positions are written) and its
// block moves to the palette, leaving the image without a raster; one kept
// in its file gets a block of its own.
ppm_reduction ppm_reducecolors(pnm_image& image, int colours, bool dither, unsigned position_bytes,
                               const std::function<void()>& reducing = {});
