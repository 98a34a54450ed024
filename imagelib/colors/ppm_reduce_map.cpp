// The reducer's second pass: the colormap chosen, then every pixel mapped to
// it a row at a time, by error diffusion or to the nearest entry.
//
// Floyd-Steinberg in serpentine order: each pixel's error (wanted minus
// chosen, in samples) goes 7/16 to the next pixel of the row, 3/16, 5/16 and
// 1/16 to the three below it. Errors are kept in sixteenths, so the
// diffusion is exact integer arithmetic; the wanted colour is clamped to the
// sample range.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "imagelib/colors/ppm_reduce_internal.h"
#include "imagelib/pnm/pnm_cursor.h"
#include "imagelib/system/pm.h"
#include "imagelib/system/pm_bytes.h"
#include "imagelib/system/pm_settings.h"
#include "imagelib/system/pm_threads.h"

namespace {

// A row of samples gathered whole, for the walks below.
std::vector<std::uint8_t> row_buffer(const pnm_image& image) {
    return reduce_scratch<std::uint8_t>(image.row_bytes, "a row of the colour mapping needs");
}

// Gathers each row of [first, end) whole into `buffer` (a row may come in
// several spans) and hands it to `row(samples, y)`, so that a row is read
// before its positions are written over a held raster.
template <typename Row>
void each_row_of(pnm_cursor& cursor, std::uint64_t first, std::uint64_t end, std::vector<std::uint8_t>& buffer,
                 Row&& row) {
    const pnm_image& image = *cursor.image;
    const std::uint64_t sample_bytes = pnm_span_bytes(image.form, 1);
    pnm_each_span_of_rows(cursor, first, end,
                          [&](const std::uint8_t* p, std::size_t k, std::uint64_t y, std::uint64_t x) {
                              const std::size_t bytes = static_cast<std::size_t>(k * sample_bytes);
                              if (x == 0 && k == image.width) {
                                  std::memcpy(buffer.data(), p, bytes);
                                  row(buffer.data(), y);
                                  return true;
                              }
                              std::memcpy(buffer.data() + x * sample_bytes, p, bytes);
                              if (x + k == image.width) row(buffer.data(), y);
                              return true;
                          });
}

template <bool Wide>
inline unsigned sample(const std::uint8_t* p, std::size_t i) {
    if constexpr (Wide) return pm_load_big16(p + 2 * i);
    return p[i];
}

// Colour, each pixel to its nearest entry.
template <bool Wide, unsigned Bytes>
void map_nearest(const pnm_image& image, const ppm_color_list& palette, std::uint8_t* out) {
    reduce_nearest nearest(palette, image.maxval);
    const std::size_t width = image.width;
    unsigned lr = ~0u, lg = 0, lb = 0;
    std::uint32_t last = 0;
    // Span by span, in place: each pixel is read before its position is
    // written, and a position takes no more bytes than the pixel's samples,
    // so it never reaches a pixel not yet read.
    pnm_each_span(image, [&](const std::uint8_t* p, std::size_t k, std::uint64_t y, std::uint64_t x0) {
        std::uint8_t* o = out + (y * width + x0) * Bytes;
        for (std::size_t x = 0; x < k; ++x) {
            const unsigned r = sample<Wide>(p, 3 * x), g = sample<Wide>(p, 3 * x + 1), b = sample<Wide>(p, 3 * x + 2);
            if (r != lr || g != lg || b != lb) {
                last = nearest.find(r, g, b);
                lr = r, lg = g, lb = b;
            }
            ppm_store_position<Bytes>(o, x, last);
        }
        return true;
    });
}

// The entry for a wanted colour in error diffusion: the nearest to the
// centre of its cell of a 32 x 32 x 32 grid, found once a cell. The choice
// may differ from the exactly nearest by part of a cell's width; the error
// diffusion carries that difference on with the rest. Against a grid of 64
// levels an axis, this costs the photographs 0.1 to 0.5 dB of blurred PSNR
// and saves each a third of the cells to find, the mapping's largest cost.
// An entry holds the colour as well as its position, so that the walk's
// chain of dependent steps has no look-up in the colormap (a table of
// 256 KiB and a map of the cells found of 4 KiB, in the second-level cache).
// With `Full8` (8-bit samples of maxval 255) a level's cell is its top five
// bits, a shift where a table look-up would lengthen each pixel's chain of
// dependent steps.
struct dither_entry {
    std::uint16_t r, g, b, position;
};

template <bool Full8>
class dither_lookup {
public:
    dither_lookup(const ppm_color_list& palette, unsigned maxval)
        : palette_(palette), nearest_(palette, maxval, false), grid_(reduce_lookup_cells(palette, maxval, cells)) {
        constexpr std::size_t bytes = cells * cells * cells * (sizeof(dither_entry) + 1);
        if (!pm_block_dense(table_, bytes)) pm_fail_memory(nullptr, "the colour lookup needs", bytes);
        entry_ = pm_block_array<dither_entry>(table_);
        found_ = table_.data + cells * cells * cells * sizeof(dither_entry);
    }
    const dither_entry& find(unsigned r, unsigned g, unsigned b) {
        const unsigned cr = coordinate(r), cg = coordinate(g), cb = coordinate(b);
        const std::size_t cell = std::size_t{cr} << (2 * bits) | std::size_t{cg} << bits | cb;
        if (!(found_[cell >> 3] >> (cell & 7) & 1u)) [[unlikely]]
            fill(cell, cr, cg, cb);
        return entry_[cell];
    }

private:
    // Out of line: the walk's loop then keeps its state in registers.
    [[gnu::noinline]] void fill(std::size_t cell, unsigned cr, unsigned cg, unsigned cb) {
        const std::uint32_t position = nearest_.find_coarse(grid_.centre[cr], grid_.centre[cg], grid_.centre[cb]);
        const ppm_color& c = palette_[position];
        entry_[cell] = {c.r, c.g, c.b, static_cast<std::uint16_t>(position)};
        found_[cell >> 3] = static_cast<std::uint8_t>(found_[cell >> 3] | 1u << (cell & 7));
    }
    static constexpr unsigned bits = 5, cells = 1u << bits;
    unsigned coordinate(unsigned level) const {
        if constexpr (Full8)
            return level >> (8 - bits);
        else
            return grid_.coordinate[level];
    }
    const ppm_color_list& palette_;
    reduce_nearest nearest_;
    reduce_lookup_grid grid_;
    pm_block table_;
    dither_entry* entry_;
    std::uint8_t* found_;
};

// One row of error diffusion, left to right on even rows and right to left
// on odd ones. The errors bound for this row's next pixel and for the row
// below travel in locals (each slot of the row below is complete once the
// pixel after its own is done), and positions gather in a row of their own:
// stores through byte pointers would otherwise make the compiler reload
// everything after each one. `here` holds this row's errors from the row
// above, `below` receives the next row's, each with one pixel of border at
// each end.
template <bool Wide, typename Lookup>
inline void dither_row(const std::uint8_t* p, std::uint64_t y, Lookup& nearest, int maxval, const std::int32_t* here,
                       std::int32_t* below, std::uint16_t* chosen_row, std::size_t width) {
    const bool reverse = y % 2 == 1;
    const std::ptrdiff_t step = reverse ? -1 : 1;
    const std::int32_t* e = here + 3;
    std::int32_t* n = below + 3;
    std::int32_t ahead[3] = {0, 0, 0};      // 7/16 of the previous pixel's error
    std::int32_t done_next[3] = {0, 0, 0};  // the row below at x, so far
    std::int32_t last[3] = {0, 0, 0};       // the previous pixel's error, owed to the row below at x + step
    std::ptrdiff_t x = reverse ? static_cast<std::ptrdiff_t>(width) - 1 : 0;
    for (std::size_t i = 0; i < width; ++i, x += step) {
        int want[3], err[3];
        // sample + (errors + 8) / 16, rounded down, with the sample in
        // sixteenths so that only the last error's share is added late in
        // the chain from one pixel to the next.
        for (int c = 0; c < 3; ++c) {
            const int before =
                (static_cast<int>(sample<Wide>(p, 3 * static_cast<std::size_t>(x) + c)) << 4) + e[3 * x + c] + 8;
            want[c] = std::clamp((before + ahead[c]) >> 4, 0, maxval);
        }
        const dither_entry& got = nearest.find(static_cast<unsigned>(want[0]), static_cast<unsigned>(want[1]),
                                               static_cast<unsigned>(want[2]));
        chosen_row[static_cast<std::size_t>(x)] = got.position;
        err[0] = want[0] - got.r;
        err[1] = want[1] - got.g;
        err[2] = want[2] - got.b;
        for (int c = 0; c < 3; ++c) {
            ahead[c] = 7 * err[c];
            n[3 * (x - step) + c] = done_next[c] + 3 * err[c];
            done_next[c] = last[c] + 5 * err[c];
            last[c] = err[c];
        }
    }
    for (int c = 0; c < 3; ++c) {
        n[3 * (x - step) + c] = done_next[c];
        n[3 * x + c] = last[c];
    }
}

// Large pictures are diffused as two bands, the second of which starts its
// errors `warm_rows` rows above its first row, so that they come to it as
// they would have from the band above (the same whichever order the bands
// run in): the two bands then run on two threads when the positions have a
// block of their own. Pictures of fewer pixels, or rows, are one band, as is
// every picture with the bands switched off (pm_settings.h).
constexpr std::uint64_t band_min_pixels = std::uint64_t{1} << 20;
constexpr std::uint64_t warm_rows = 16, band_min_rows = 8 * warm_rows;

// What a band of error diffusion walks with besides its lookup: a row of
// samples, the errors of this row and the next (one pixel of border at each
// end), and the row's chosen positions. All of it is taken when the band is
// set up, before any thread starts.
struct band_rows {
    std::vector<std::uint8_t> row;
    std::vector<std::int32_t> here, below;
    std::vector<std::uint16_t> chosen;
    explicit band_rows(const pnm_image& image)
        : row(row_buffer(image)),
          here(reduce_scratch<std::int32_t>(3 * (std::uint64_t{image.width} + 2), "the error diffusion needs")),
          below(reduce_scratch<std::int32_t>(3 * (std::uint64_t{image.width} + 2), "the error diffusion needs")),
          chosen(reduce_scratch<std::uint16_t>(image.width, "the error diffusion needs")) {}
};

// Error diffusion over rows [warm, end) read through `cursor`, the
// positions written from row `first` on.
template <bool Wide, unsigned Bytes, typename Lookup>
void dither_band(pnm_cursor& cursor, Lookup& nearest, band_rows& rows, std::uint64_t warm, std::uint64_t first,
                 std::uint64_t end, std::uint8_t* out) {
    const pnm_image& image = *cursor.image;
    const std::size_t width = image.width;
    const int maxval = static_cast<int>(image.maxval);
    std::fill(rows.here.begin(), rows.here.end(), 0);
    std::fill(rows.below.begin(), rows.below.end(), 0);
    each_row_of(cursor, warm, end, rows.row, [&](const std::uint8_t* p, std::uint64_t y) {
        dither_row<Wide>(p, y, nearest, maxval, rows.here.data(), rows.below.data(), rows.chosen.data(), width);
        std::swap(rows.here, rows.below);
        if (y < first) return;
        std::uint8_t* o = out + y * width * Bytes;
        for (std::size_t i = 0; i < width; ++i) ppm_store_position<Bytes>(o, i, rows.chosen[i]);
    });
}

// The bottom band's own lookup, pass and rows, for running it on a thread
// of its own.
template <typename Lookup>
struct bottom_band_parts {
    Lookup nearest;
    pnm_cursor cursor;
    band_rows rows;
    bottom_band_parts(const pnm_image& image, const ppm_color_list& palette, const pnm_cursor& top,
                      std::uint64_t first_row)
        : nearest(palette, image.maxval), cursor(pnm_cursor_open_part(top, first_row)), rows(image) {}
};

// The bottom band's parts, or none when there is no memory for them.
template <typename Lookup>
std::unique_ptr<bottom_band_parts<Lookup>> take_bottom_band(const pnm_image& image, const ppm_color_list& palette,
                                                            const pnm_cursor& top, std::uint64_t first_row) {
    try {
        return std::make_unique<bottom_band_parts<Lookup>>(image, palette, top, first_row);
    } catch (const std::bad_alloc&) {
        return nullptr;
    } catch (const pm_stop& stop) {
        if (stop.kind != pm_failure::memory) throw;
        return nullptr;
    }
}

// Colour, with error diffusion.
template <bool Wide, unsigned Bytes, bool Full8>
void map_dithered(const pnm_image& image, const ppm_color_list& palette, std::uint8_t* out) {
    using lookup = dither_lookup<Full8>;
    const std::uint64_t height = image.height;
    lookup nearest(palette, image.maxval);
    pnm_cursor top = pnm_cursor_open(image);
    band_rows rows(image);
    if (!pm_settings_in_force().diffusion_bands || std::uint64_t{image.width} * height < band_min_pixels ||
        height < band_min_rows) {
        dither_band<Wide, Bytes>(top, nearest, rows, 0, 0, height, out);
        return;
    }
    const std::uint64_t split = height / 2;
    // On two threads, the bottom band has a lookup, a pass and rows of its
    // own, all taken before its thread starts. Over a held raster, on one
    // thread, or where they cannot be had, the bands run in order on this
    // thread and share the top's: a lookup's entry depends only on its cell,
    // so the bytes are the same either way. The top band's positions end
    // before the first row the bottom band reads (split - warm_rows rows of
    // samples take more bytes than split rows of positions); the bottom band
    // then writes over rows the top band has read, and over its own only as
    // a single walk does.
    std::unique_ptr<bottom_band_parts<lookup>> bottom;
    if (image.data() == nullptr && pm_threads_for(image.raster_bytes) >= 2)
        bottom = take_bottom_band<lookup>(image, palette, top, split - warm_rows);
    auto top_band = [&] { dither_band<Wide, Bytes>(top, nearest, rows, 0, 0, split, out); };
    if (bottom == nullptr) {
        top_band();
        pnm_cursor rest = pnm_cursor_open_part(top, split - warm_rows);
        dither_band<Wide, Bytes>(rest, nearest, rows, split - warm_rows, split, height, out);
    } else {
        pm_run_pair_in_order(
            [&] {
                dither_band<Wide, Bytes>(bottom->cursor, bottom->nearest, bottom->rows, split - warm_rows, split,
                                         height, out);
            },
            top_band);
    }
    // Neither band took the raster's last bytes as a whole pass does.
    pnm_check_unchanged(image);
}

// Grey: a table from level to nearest entry (the entries ascend, so a level
// halfway between two goes to the lower), then the same walks in one channel.
std::vector<std::uint16_t> grey_nearest(const ppm_color_list& palette, int maxval) {
    std::vector<std::uint16_t> nearest(static_cast<std::size_t>(maxval) + 1);
    std::size_t entry = 0;
    for (int level = 0; level <= maxval; ++level) {
        while (entry + 1 < palette.size() &&
               static_cast<int>(palette[entry + 1].r) - level < level - static_cast<int>(palette[entry].r))
            ++entry;
        nearest[static_cast<std::size_t>(level)] = static_cast<std::uint16_t>(entry);
    }
    return nearest;
}

// One grey row of error diffusion, serpentine as dither_row: `here` holds
// this row's errors from the row above, `below` receives the next row's,
// each with one pixel of border at each end.
template <bool Wide, unsigned Bytes>
void dither_grey_row(const std::uint8_t* p, std::uint64_t y, const std::vector<std::uint16_t>& nearest,
                     const ppm_color_list& palette, int maxval, std::int32_t* here, std::int32_t* below,
                     std::uint8_t* o, std::size_t width) {
    const bool reverse = y % 2 == 1;
    const std::ptrdiff_t step = reverse ? -1 : 1;
    std::int32_t* e = here + 1;
    std::int32_t* n = below + 1;
    for (std::size_t i = 0; i < width; ++i) {
        const std::size_t x = reverse ? width - 1 - i : i;
        const int want = std::clamp(static_cast<int>(sample<Wide>(p, x)) + ((e[x] + 8) >> 4), 0, maxval);
        const std::uint16_t chosen = nearest[static_cast<std::size_t>(want)];
        ppm_store_position<Bytes>(o, x, chosen);
        const int err = want - palette[chosen].r;
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(x);
        e[at + step] += 7 * err;
        n[at - step] += 3 * err;
        n[at] += 5 * err;
        n[at + step] += err;
    }
}

// With `moved`, the held raster's samples are read from there rather than
// through a pass (see reduce_map).
template <bool Wide, unsigned Bytes>
void map_grey(const pnm_image& image, const ppm_color_list& palette, bool dither, std::uint8_t* out,
              const std::uint8_t* moved) {
    const int maxval = static_cast<int>(image.maxval);
    const std::vector<std::uint16_t> nearest = grey_nearest(palette, maxval);
    const std::size_t width = image.width;
    std::vector<std::int32_t> here, below;
    if (dither) {
        here = reduce_scratch<std::int32_t>(std::uint64_t{image.width} + 2, "the error diffusion needs");
        below = reduce_scratch<std::int32_t>(std::uint64_t{image.width} + 2, "the error diffusion needs");
    }
    std::vector<std::uint8_t> buffer = row_buffer(image);
    auto row = [&](const std::uint8_t* p, std::uint64_t y) {
        std::uint8_t* o = out + y * width * Bytes;
        if (!dither) {
            for (std::size_t x = 0; x < width; ++x) ppm_store_position<Bytes>(o, x, nearest[sample<Wide>(p, x)]);
            return;
        }
        dither_grey_row<Wide, Bytes>(p, y, nearest, palette, maxval, here.data(), below.data(), o, width);
        std::swap(here, below);
        std::fill(below.begin(), below.end(), 0);
    };
    if (moved == nullptr) {
        pnm_cursor cursor = pnm_cursor_open(image);
        each_row_of(cursor, 0, image.height, buffer, row);
        return;
    }
    for (std::uint64_t y = 0; y < image.height; ++y) {
        std::memcpy(buffer.data(), moved + y * image.row_bytes, buffer.size());
        row(buffer.data(), y);
    }
}

template <unsigned Bytes>
void map_in(const pnm_image& image, const ppm_color_list& palette, bool dither, std::uint8_t* out,
            const std::uint8_t* moved) {
    switch (image.form) {
        case pnm_sample_form::rgb8:
            if (!dither) return map_nearest<false, Bytes>(image, palette, out);
            if (image.maxval == 255) return map_dithered<false, Bytes, true>(image, palette, out);
            return map_dithered<false, Bytes, false>(image, palette, out);
        case pnm_sample_form::rgb16:
            return dither ? map_dithered<true, Bytes, false>(image, palette, out)
                          : map_nearest<true, Bytes>(image, palette, out);
        case pnm_sample_form::grey8:
            return map_grey<false, Bytes>(image, palette, dither, out, moved);
        default:
            return map_grey<true, Bytes>(image, palette, dither, out, moved);
    }
}

}  // namespace

void reduce_map(const pnm_image& image, const ppm_color_list& palette, bool dither, unsigned position_bytes,
                std::uint8_t* out, const std::uint8_t* moved) {
    if (position_bytes == 1)
        map_in<1>(image, palette, dither, out, moved);
    else
        map_in<2>(image, palette, dither, out, moved);
}
