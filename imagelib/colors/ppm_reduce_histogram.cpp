// The reducer's first pass: distinct colours and the histogram.
//
// A walk gathers the cells it meets in the order it meets them, found
// through an index over the whole grid (4 bytes a cell, 1 MiB), so that the
// statistics take memory only for the cells a picture occupies. Its tables
// are on huge pages: this pass touches them all over, and 4 KiB pages would
// cost a fault each.
#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <span>

#include "imagelib/colors/ppm_reduce_internal.h"
#include "imagelib/pnm/pnm_cursor.h"
#include "imagelib/system/pm.h"
#include "imagelib/system/pm_bytes.h"
#include "imagelib/system/pm_settings.h"
#include "imagelib/system/pm_threads.h"

namespace {

pm_block zeroed_block(std::size_t bytes, const char* need) {
    pm_block block;
    if (!pm_block_dense(block, bytes)) pm_fail_memory(nullptr, need, bytes);
    return block;
}

// The cells one walk met, in the order met: index[grid cell] is 0, or 1 +
// the cell's slot. `Cell` begins with a ppm_histogram_cell. The slots start
// with room for a photograph's cells, in the run's arena, and grow as more
// are met; a tally filled on a thread of its own starts with room for
// every cell, so that the thread takes no memory.
template <typename Cell>
struct cell_tally {
    static constexpr std::uint32_t first_room = 8192;
    explicit cell_tally(std::uint32_t room_for = first_room)
        : slots(zeroed_block(std::size_t{room_for} * sizeof(Cell), "the colour histogram needs")), room(room_for) {}
    pm_block index = zeroed_block(ppm_histogram_cells * sizeof(std::uint32_t), "the colour histogram needs");
    pm_block slots;
    std::uint32_t used = 0, room;

    Cell& at(std::uint32_t grid) {
        std::uint32_t& slot = pm_block_array<std::uint32_t>(index)[grid];
        if (slot == 0) {
            if (used == room) grow();  // never at room for every cell
            slot = ++used;
        }
        return pm_block_array<Cell>(slots)[slot - 1];
    }
    [[gnu::noinline]] void grow() {
        const std::uint32_t more = std::min<std::uint32_t>(room + room / 2, ppm_histogram_cells);
        if (!pm_block_resize(slots, std::size_t{more} * sizeof(Cell)))
            pm_fail_memory(nullptr, "the colour histogram needs", std::size_t{more} * sizeof(Cell));
        room = more;
    }
};

// The tally's cells as the histogram keeps them: their sums closed up in
// the tally's own block (each moves to a lower or the same place), which
// then shrinks to them.
template <typename Cell>
void hand_over(cell_tally<Cell>& tally, ppm_histogram& h) {
    static_assert(sizeof(Cell) >= sizeof(ppm_histogram_cell));
    for (std::uint32_t n = 0; n < tally.used; ++n) {
        const ppm_histogram_cell sums = pm_block_array<const Cell>(tally.slots)[n].sums;
        std::memcpy(tally.slots.data + std::size_t{n} * sizeof(ppm_histogram_cell), &sums, sizeof sums);
    }
    // Shrinking cannot fail for want of memory; if it fails at all, the
    // block keeps its size.
    pm_block_resize(tally.slots, std::size_t{tally.used} * sizeof(ppm_histogram_cell) + 1);
    h.cells = std::move(tally.slots);
    h.occupied = tally.used;
}

// Each cell's mask of the parts it met, beside the cells; the parts met in
// all.
template <typename Cell>
std::uint64_t hand_over_parts(cell_tally<Cell>& tally, ppm_histogram& h) {
    tally.index = pm_block{};  // its page is then the masks' own
    std::uint64_t parts = 0;
    const Cell* met = pm_block_array<const Cell>(tally.slots);
    h.cell_colours = zeroed_block(std::size_t{tally.used} * sizeof(std::uint64_t) + 1, "the colour histogram needs");
    std::uint64_t* masks = pm_block_array<std::uint64_t>(h.cell_colours);
    for (std::uint32_t n = 0; n < tally.used; ++n) {
        masks[n] = met[n].met;
        parts += static_cast<unsigned>(std::popcount(met[n].met));
    }
    return parts;
}

// A cell and the parts of it met, a bit each (4 an axis). For 8-bit colour
// a part is a level: a cell spans at most 4 levels an axis, so the distinct
// colours are counted exactly.
struct cell_parts {
    ppm_histogram_cell sums;
    std::uint64_t met;
};
static_assert(256 / (1u << ppm_histogram_bits) <= 4, "a cell's colours fit 64 bits");

// What a walk over 8-bit colour needs: each level's cell coordinate and its
// place (0 to 3) inside its cell.
struct rgb8_levels {
    std::vector<std::uint8_t> coordinate, offset;
    explicit rgb8_levels(unsigned maxval)
        : coordinate(reduce_coordinate_table(maxval, 1u << ppm_histogram_bits)), offset(std::size_t{maxval} + 1) {
        for (unsigned level = 0; level <= maxval; ++level)
            offset[level] = static_cast<std::uint8_t>(
                level - reduce_coordinate_start(coordinate[level], maxval, 1u << ppm_histogram_bits));
    }
    std::uint32_t grid(unsigned r, unsigned g, unsigned b) const {
        return reduce_grid_index(coordinate[r], coordinate[g], coordinate[b]);
    }
};

// A span's pixels in batches: first each pixel's cell and its colour's bit
// in the cell, a loop that vectorises for maxval 255 (a level's cell is its
// top six bits, its place the bottom two), then the cells' sums.
template <bool Full8>
void tally_span(const std::uint8_t* p, std::size_t k, const rgb8_levels& levels, cell_tally<cell_parts>& tally) {
    constexpr std::size_t batch = 256;
    std::uint32_t grid[batch];
    std::uint8_t bit[batch];
    const std::uint8_t* offset = levels.offset.data();
    for (std::size_t start = 0; start < k; start += batch) {
        const std::size_t n = std::min(batch, k - start);
        const std::uint8_t* px = p + 3 * start;
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned r = px[3 * i], g = px[3 * i + 1], b = px[3 * i + 2];
            if constexpr (Full8) {
                grid[i] = reduce_grid_index(r >> 2, g >> 2, b >> 2);
                bit[i] = static_cast<std::uint8_t>((r & 3) << 4 | (g & 3) << 2 | (b & 3));
            } else {
                grid[i] = levels.grid(r, g, b);
                bit[i] = static_cast<std::uint8_t>(offset[r] << 4 | offset[g] << 2 | offset[b]);
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            cell_parts& c = tally.at(grid[i]);
            c.met |= std::uint64_t{1} << bit[i];
            c.sums.count += 1;
            c.sums.r += px[3 * i];
            c.sums.g += px[3 * i + 1];
            c.sums.b += px[3 * i + 2];
        }
    }
}

}  // namespace

// What a walk over 8-bit colour looks up and fills.
struct reduce_rgb8_tally {
    const rgb8_levels& levels;
    cell_tally<cell_parts>& tally;
};

void reduce_tally_rgb8(pnm_cursor& cursor, std::uint64_t first, std::uint64_t end, reduce_rgb8_tally& into) {
    const bool full8 = cursor.image->maxval == 255;
    pnm_each_span_of_rows(cursor, first, end, [&](const std::uint8_t* p, std::size_t k, std::uint64_t, std::uint64_t) {
        if (full8)
            tally_span<true>(p, k, into.levels, into.tally);
        else
            tally_span<false>(p, k, into.levels, into.tally);
        return true;
    });
}

// The walk once more, where the build allows, for AVX2 and BMI2 with every
// call it makes inlined into it: a fifth faster.
#if defined(TOXWD_HAVE_AVX2)
__attribute__((target("avx2,bmi2"), flatten)) void reduce_tally_rgb8_avx2(pnm_cursor& cursor, std::uint64_t first,
                                                                          std::uint64_t end, reduce_rgb8_tally& into) {
    reduce_tally_rgb8(cursor, first, end, into);
}
#endif

namespace {

// The bottom half's cells added to the top's: those the top lacks follow
// its own in the order the bottom met them, as one walk from the top would
// have met them. A cell is found by its centroid, which lies inside it.
void merge_rgb8(cell_tally<cell_parts>& top, const cell_tally<cell_parts>& bottom, const rgb8_levels& levels) {
    const cell_parts* cells = pm_block_array<const cell_parts>(bottom.slots);
    for (std::uint32_t n = 0; n < bottom.used; ++n) {
        const cell_parts& c = cells[n];
        auto mean = [&](std::uint64_t sum) { return static_cast<unsigned>((sum + c.sums.count / 2) / c.sums.count); };
        cell_parts& to = top.at(levels.grid(mean(c.sums.r), mean(c.sums.g), mean(c.sums.b)));
        to.met |= c.met;
        to.sums.count += c.sums.count;
        to.sums.r += c.sums.r;
        to.sums.g += c.sums.g;
        to.sums.b += c.sums.b;
    }
}

// A large raster is counted as two halves on two threads, each with tables
// of its own taken before the second starts, then merged: the same cells in
// the same order as one walk. A failure in the top half is reported before
// one in the bottom, as one walk would meet them; the file's status is
// compared once both are done. Where the halves' tables or the bottom's
// pass cannot be had, one walk counts the whole raster, as on one thread.
void count_rgb8(const pnm_image& image, ppm_histogram& h) {
    const rgb8_levels levels(image.maxval);
    const reduce_tally_walk walk = reduce_kernels_for(pm_settings_in_force().cpu).tally_rgb8;
    const std::uint64_t split = image.height / 2;
    std::optional<cell_tally<cell_parts>> whole, bottom;
    const auto taken = [](auto&& take) {
        try {
            take();
            return true;
        } catch (const pm_stop& stop) {
            if (stop.kind != pm_failure::memory) throw;
            return false;
        }
    };
    if (pm_settings_in_force().histogram_halves && image.height >= 2 && pm_threads_for(image.raster_bytes) >= 2 &&
        !taken([&] {
            whole.emplace(ppm_histogram_cells);
            bottom.emplace(ppm_histogram_cells);
        })) {
        whole.reset();
        bottom.reset();
    }
    if (!whole) whole.emplace(cell_tally<cell_parts>::first_room);
    pnm_cursor top_cursor = pnm_cursor_open(image);
    std::optional<pnm_cursor> bottom_cursor;
    if (bottom && !taken([&] { bottom_cursor.emplace(pnm_cursor_open_part(top_cursor, split)); })) bottom.reset();
    if (!bottom_cursor) {
        reduce_rgb8_tally all{levels, *whole};
        walk(top_cursor, 0, image.height, all);
    } else {
        reduce_rgb8_tally top{levels, *whole}, below{levels, *bottom};
        pm_run_pair_in_order([&] { walk(*bottom_cursor, split, image.height, below); },
                             [&] { walk(top_cursor, 0, split, top); });
        pnm_check_unchanged(image);
        merge_rgb8(*whole, *bottom, levels);
        bottom.reset();
        bottom_cursor.reset();
    }
    h.distinct = hand_over_parts(*whole, h);
    hand_over(*whole, h);
}

// The distinct 16-bit colours, up to ppm_distinct_bound of them, each with
// its pixels: the colour counting's hash, keyed with this run's key so that
// no choice of colours can make the probe runs long, gives each colour its
// count's place, in order of first appearance; the counts follow the
// positions in the hash's own block, so that the pass takes one block.
struct distinct_set {
    ppm_colour_table table = ppm_make_hash(ppm_distinct_bound, ppm_distinct_bound * sizeof(std::uint64_t));
    std::uint64_t* counts = reinterpret_cast<std::uint64_t*>(ppm_hash_tail(table));
    std::size_t distinct = 0;
    bool full = false;  // a colour past the bound was met

    // The count of the colour `key`, a new colour entered; null once the set is full.
    std::uint64_t* count_of(std::uint64_t key) {
        const std::uint64_t slot = ppm_hash_slot(table, key);
        std::uint32_t position = ppm_lookup_key48_from(table, key, slot);
        if (position == ppm_not_found) {
            if (distinct == ppm_distinct_bound) {
                full = true;
                return nullptr;
            }
            position = static_cast<std::uint32_t>(distinct++);
            ppm_hash_insert(table, key, slot, position);
        }
        return counts + position;
    }

    // The colours with their counts, ordered by colour, in the set's block,
    // which then shrinks to them. The keys and positions close up to the
    // front of their arrays (each moves to a lower or the same slot); then,
    // from the last, colour i and its count take the 16 bytes of slot words
    // 2i and 2i + 1, whose keys have moved on already. At a load of one half
    // the slot words have room for them all.
    pm_block listed() {
        std::uint64_t* words = ppm_hash_words(table);
        std::uint32_t* positions = ppm_hash_positions(table);
        std::size_t n = 0;
        for (std::uint64_t slot = 0; slot <= table.mask; ++slot)
            if (words[slot] != 0) {
                words[n] = words[slot] & ~ppm_hash_occupied;
                positions[n++] = positions[slot];
            }
        auto* out = reinterpret_cast<ppm_colour_count*>(words);
        for (std::size_t i = n; i-- > 0;) {
            const ppm_colour_count c{words[i], counts[positions[i]]};
            out[i] = c;
        }
        std::sort(out, out + n, [](const ppm_colour_count& a, const ppm_colour_count& b) { return a.key < b.key; });
        pm_block_resize(table.slots, n * sizeof(ppm_colour_count) + 1);
        return std::move(table.slots);
    }
};

// A pixel of 16-bit samples in the cells: its part of the grid of 256 an
// axis (`part`: a level's part coordinate; its cell's is the top six of those
// eight bits), and its samples in the cell's sums.
inline void tally_part(cell_tally<cell_parts>& tally, const std::vector<std::uint8_t>& part, unsigned r, unsigned g,
                       unsigned b) {
    const unsigned pr = part[r], pg = part[g], pb = part[b];
    cell_parts& c = tally.at(reduce_grid_index(pr >> 2, pg >> 2, pb >> 2));
    c.met |= std::uint64_t{1} << ((pr & 3) << 4 | (pg & 3) << 2 | (pb & 3));
    c.sums.count += 1;
    c.sums.r += r;
    c.sums.g += g;
    c.sums.b += b;
}

// 16-bit colour: the distinct colours with each one's pixels, while they
// are at most ppm_distinct_bound, and the cells, each also recording which
// of its parts (the cells of the grid of 256 an axis, four an axis in each
// cell) it met.
void count_rgb16(const pnm_image& image, ppm_histogram& h) {
    distinct_set set;
    const std::vector<std::uint8_t> part = reduce_coordinate_table(image.maxval, 4u << ppm_histogram_bits);
    cell_tally<cell_parts> tally;
    std::uint64_t last = ~std::uint64_t{0};
    std::uint64_t* count_of_last = nullptr;  // the last colour's count, until the set is full
    pnm_each_span(image, [&](const std::uint8_t* p, std::size_t k, std::uint64_t, std::uint64_t) {
        for (std::size_t i = 0; i < k; ++i) {
            const std::uint64_t key = ppm_key_rgb16(p + 6 * i);
            if (key != last) {
                last = key;
                count_of_last = set.full ? nullptr : set.count_of(key);
            }
            if (count_of_last != nullptr) ++*count_of_last;
            tally_part(tally, part, static_cast<unsigned>(key >> 32), static_cast<unsigned>(key >> 16 & 0xFFFF),
                       static_cast<unsigned>(key & 0xFFFF));
        }
        return true;
    });
    h.distinct = set.distinct;
    h.distinct_exact = !set.full;
    if (!set.full) {
        h.colour_counts = set.listed();
        h.listed = set.distinct;
    }
    hand_over_parts(tally, h);
    hand_over(tally, h);
}

// Grey: a count a level, which also counts the distinct levels.
void count_grey(const pnm_image& image, ppm_histogram& h) {
    auto* counts = pm_block_array<std::uint64_t>(h.cells);
    const bool wide = image.form == pnm_sample_form::grey16;
    pnm_each_span(image, [&](const std::uint8_t* p, std::size_t k, std::uint64_t, std::uint64_t) {
        if (wide) {
            for (std::size_t i = 0; i < k; ++i) ++counts[pm_load_big16(p + 2 * i)];
        } else {
            for (std::size_t i = 0; i < k; ++i) ++counts[p[i]];
        }
        return true;
    });
    std::uint64_t distinct = 0;
    for (unsigned level = 0; level <= image.maxval; ++level) distinct += counts[level] != 0;
    h.distinct = distinct;
}

// The most parts a cell gives to the split histogram: the most that keeps
// the points within reduce_split_points (every part, for all but pictures
// of very many colours in fewer cells than a large colormap).
std::size_t split_groups(const ppm_histogram& h) {
    const std::uint64_t* masks = h.colours_in_cells();
    auto points = [&](std::size_t groups) {
        std::size_t sum = 0;
        for (std::size_t n = 0; n < h.occupied; ++n)
            sum += std::min<std::size_t>(static_cast<std::size_t>(std::popcount(masks[n])), groups);
        return sum;
    };
    std::size_t lo = 1, hi = 64;  // one point a cell always fits: the grid's cells are the bound
    while (lo < hi) {
        const std::size_t mid = (lo + hi + 1) / 2;
        if (points(mid) <= reduce_split_points)
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

// A part's level on an axis: for 8-bit samples the level `part` into cell
// `cell`; for 16-bit ones the centre of part 4 cell + part of the grid of
// 256 an axis.
struct split_levels {
    unsigned maxval;
    bool wide;
    split_levels(unsigned m, bool w) : maxval(m), wide(w) {}
    std::uint64_t of(unsigned cell, unsigned part) const {
        if (!wide) return reduce_coordinate_start(cell, maxval, 1u << ppm_histogram_bits) + part;
        const unsigned p = 4 * cell + part, side = 4u << ppm_histogram_bits;
        return (std::uint64_t{reduce_coordinate_start(p, maxval, side)} + reduce_coordinate_start(p + 1, maxval, side) -
                1) /
               2;
    }
};

// A cell's pixels shared evenly among its k parts, the first parts taking
// one more each while the remainder lasts.
struct pixel_shares {
    std::uint64_t each, left;
    pixel_shares(std::uint64_t count, unsigned k) : each(count / k), left(count % k) {}
    std::uint64_t next() {
        const std::uint64_t count = each + (left > 0 ? 1 : 0);
        if (left > 0) --left;
        return count;
    }
};

// The points of one cell (`c`, whose parts are the bits of `mask`, cell
// coordinates cr, cg, cb) to `out`: a point a part when it has at most
// `groups` parts, else its parts joined into `groups` runs of neighbours in
// Z order (the coordinates' bits interleaved, high bits first), where eight
// in a row fill an octant. Returns the points written.
std::size_t split_cell(const ppm_histogram_cell& c, std::uint64_t mask, const unsigned cell[3], std::size_t groups,
                       const split_levels& levels, ppm_histogram_cell* out) {
    const auto k = static_cast<unsigned>(std::popcount(mask));
    pixel_shares shares(c.count, k);
    std::size_t written = 0;
    if (k <= groups) {
        for (std::uint64_t bits = mask; bits != 0; bits &= bits - 1) {
            const auto b = static_cast<unsigned>(std::countr_zero(bits));
            const std::uint64_t count = shares.next();
            out[written++] = {count, levels.of(cell[0], b >> 4) * count, levels.of(cell[1], b >> 2 & 3) * count,
                              levels.of(cell[2], b & 3) * count};
        }
        return written;
    }
    const unsigned first_larger = k % static_cast<unsigned>(groups);
    unsigned group = 0, in_group = 0;
    ppm_histogram_cell sum{0, 0, 0, 0};
    for (unsigned z = 0; z < 64; ++z) {
        const unsigned pr = (z >> 4 & 2) | (z >> 2 & 1), pg = (z >> 3 & 2) | (z >> 1 & 1), pb = (z >> 2 & 2) | (z & 1);
        if ((mask >> (pr << 4 | pg << 2 | pb) & 1) == 0) continue;
        const std::uint64_t count = shares.next();
        sum.count += count;
        sum.r += levels.of(cell[0], pr) * count;
        sum.g += levels.of(cell[1], pg) * count;
        sum.b += levels.of(cell[2], pb) * count;
        const unsigned size = k / static_cast<unsigned>(groups) + (group < first_larger ? 1 : 0);
        if (++in_group == size) {
            out[written++] = sum;
            sum = {0, 0, 0, 0};
            ++group;
            in_group = 0;
        }
    }
    return written;
}

// 16-bit colours listed exactly: a point each.
void split_listed(const ppm_histogram& h, ppm_histogram& split) {
    split.cells = zeroed_block(h.listed * sizeof(ppm_histogram_cell) + 1, "the colour histogram needs");
    ppm_histogram_cell* out = pm_block_array<ppm_histogram_cell>(split.cells);
    for (const ppm_colour_count& c : std::span(h.listed_colours(), h.listed))
        out[split.occupied++] = {c.count, (c.key >> 32) * c.count, (c.key >> 16 & 0xFFFF) * c.count,
                                 (c.key & 0xFFFF) * c.count};
}

}  // namespace

ppm_histogram reduce_split_cells(const ppm_histogram& h) {
    ppm_histogram split;
    split.form = h.form;
    split.maxval = h.maxval;
    split.pixels = h.pixels;
    split.distinct = h.distinct;
    split.distinct_exact = h.distinct_exact;
    if (h.colour_counts.data != nullptr) {
        split_listed(h, split);
        return split;
    }
    const ppm_histogram_cell* cells = h.colour_cells();
    const std::uint64_t* masks = h.colours_in_cells();
    const std::size_t groups = split_groups(h);
    std::size_t points = 0;
    for (std::size_t n = 0; n < h.occupied; ++n)
        points += std::min<std::size_t>(static_cast<std::size_t>(std::popcount(masks[n])), groups);
    split.cells = zeroed_block(points * sizeof(ppm_histogram_cell) + 1, "the colour histogram needs");
    ppm_histogram_cell* out = pm_block_array<ppm_histogram_cell>(split.cells);
    const split_levels levels(h.maxval, h.form == pnm_sample_form::rgb16);
    for (std::size_t n = 0; n < h.occupied; ++n) {
        const ppm_histogram_cell& c = cells[n];
        // The cell's coordinates, from its centroid, which lies inside it.
        auto at = [&](std::uint64_t sum) {
            const auto mean = static_cast<unsigned>((sum + c.count / 2) / c.count);
            return reduce_coordinate(mean, h.maxval, 1u << ppm_histogram_bits);
        };
        const unsigned cell[3] = {at(c.r), at(c.g), at(c.b)};
        split.occupied += split_cell(c, masks[n], cell, groups, levels, out + split.occupied);
    }
    return split;
}

std::vector<std::uint8_t> reduce_coordinate_table(unsigned maxval, unsigned cells) {
    std::vector<std::uint8_t> table(std::size_t{maxval} + 1);
    for (unsigned level = 0; level <= maxval; ++level)
        table[level] = static_cast<std::uint8_t>(reduce_coordinate(level, maxval, cells));
    return table;
}

ppm_histogram ppm_computehistogram(const pnm_image& image) {
    ppm_histogram h;
    h.form = image.form;
    h.maxval = image.maxval;
    h.pixels = std::uint64_t{image.width} * image.height;
    switch (image.form) {
        case pnm_sample_form::rgb8:
            count_rgb8(image, h);
            break;
        case pnm_sample_form::rgb16:
            count_rgb16(image, h);
            break;
        case pnm_sample_form::grey8:
        case pnm_sample_form::grey16:
            if (!pm_block_resize(h.cells, (std::size_t{image.maxval} + 1) * sizeof(std::uint64_t)))
                pm_fail_memory(nullptr, "the grey histogram needs",
                               (std::size_t{image.maxval} + 1) * sizeof(std::uint64_t));
            count_grey(image, h);
            break;
        default:
            pm_fail(pm_text::reduction_needs_colour, image.name.c_str());
    }
    return h;
}
