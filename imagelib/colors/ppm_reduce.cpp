// The reducer's decision: whether the image's colours fit already, and when
// they do not, the colormap chosen and where the positions go.
#include <cstring>
#include <utility>

#include "imagelib/colors/ppm_reduce_internal.h"

namespace {

// The colormap for an image of `histogram`, ordered by sample values.
ppm_color_list choose_colours(const ppm_histogram& histogram, int colours, bool dither) {
    if (histogram.form == pnm_sample_form::grey8 || histogram.form == pnm_sample_form::grey16)
        return reduce_grey_levels(histogram, colours);
    const bool few_cells =
        histogram.occupied < static_cast<std::size_t>(colours) && histogram.cell_colours.data != nullptr;
    const ppm_histogram split = few_cells ? reduce_split_cells(histogram) : ppm_histogram{};
    const ppm_histogram& source = few_cells ? split : histogram;
    ppm_color_list palette = reduce_wu_cuts(source, colours);
    reduce_kmeans(source, palette, colours, dither);
    if (dither) {
        reduce_sharpen(palette, histogram.maxval);
        reduce_sort_colours(palette);
    }
    return palette;
}

// Where the positions, `bytes` of them, are written: over a held raster, or
// in `own`, a block of their own for a raster kept in its file. *moved is
// where the held raster's samples went, when they had to make room.
std::uint8_t* place_positions(pnm_image& image, std::uint64_t bytes, unsigned position_bytes, pm_block& own,
                              const std::uint8_t** moved) {
    *moved = nullptr;
    if (image.held.data == nullptr) {
        if (!ppm_positions_block(bytes, UINT64_MAX, own)) pm_fail_memory(nullptr, "the colour positions need", bytes);
        return own.data;
    }
    if (position_bytes > pnm_span_bytes(image.form, 1)) {
        // 8-bit grey with 2-byte positions, which take twice the samples'
        // bytes: the block grows to hold them, the samples move to its upper
        // half, and the positions fill it from the start. Row y's positions
        // end where row y + 1's samples begin, so each row is read before
        // anything is written over it.
        const std::uint64_t raster = image.raster_bytes;
        if (bytes > SIZE_MAX || !pm_block_resize(image.held, static_cast<std::size_t>(bytes)))
            pm_fail_memory(nullptr, "the colour positions need", bytes);
        std::memmove(image.held.data + raster, image.held.data, static_cast<std::size_t>(raster));
        *moved = image.held.data + raster;
    }
    return image.held.data;
}

// The image mapped to a colormap chosen from `histogram`.
ppm_palette reduce(pnm_image& image, const ppm_histogram& histogram, int colours, bool dither,
                   unsigned position_bytes) {
    ppm_color_list palette = choose_colours(histogram, colours, dither);
    pm_block positions;
    const std::uint8_t* moved = nullptr;
    std::uint8_t* out = place_positions(image, histogram.pixels * position_bytes, position_bytes, positions, &moved);
    reduce_map(image, palette, dither, position_bytes, out, moved);
    if (out == image.held.data) positions = std::move(image.held);
    return ppm_palette(std::move(palette), position_bytes, std::move(positions));
}

}  // namespace

ppm_reduction ppm_reducecolors(pnm_image& image, int colours, bool dither, unsigned position_bytes,
                               const std::function<void()>& reducing) {
    if (position_bytes != 1 && position_bytes != 2) pm_cannot_happen("positions take 1 or 2 bytes");
    if (colours < 2 || colours > 65536) pm_cannot_happen("a colormap of 2 to 65536 colours");
    if (position_bytes == 1 && colours > 256) pm_cannot_happen("one byte holds 256 positions");
    const ppm_histogram histogram = ppm_computehistogram(image);
    ppm_reduction result;
    result.distinct = histogram.distinct;
    result.distinct_exact = histogram.distinct_exact;
    if (histogram.distinct_exact && histogram.distinct <= static_cast<std::uint64_t>(colours)) {
        if (image.family != pnm_family::colour) return result;
        int count = 0;
        result.palette = ppm_computepalette(image, colours, position_bytes, &count);
        // The histogram's pass found at most `colours`: only a raster kept in
        // its file, rewritten since, can show more now.
        if (!result.palette) pm_fail(pm_text::changed_colour_count, image.name.c_str());
        return result;
    }
    if (reducing) reducing();
    result.palette = reduce(image, histogram, colours, dither, position_bytes);
    result.reduced = true;
    return result;
}
