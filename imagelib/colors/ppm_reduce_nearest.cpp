// The exactly nearest colormap entry. A point's nearest entry e has
// d(p, e) <= d(p, f) for every entry f, and d(p, f) is at most f's farthest
// distance from the point's grid cell, while d(p, e) is at least e's nearest
// distance from the cell. So only entries whose nearest distance from a cell
// is at most the smallest farthest distance can be nearest to a point in it;
// the same holds with f ranging over any list that holds every entry that can
// be nearest, so a fine cell's list is drawn from its coarse cell's. Lists
// keep position order, so the first of the least distance wins a tie.
//
// Each loop over a list first computes every entry's distance, branch-free,
// then picks: the first pass vectorises.
#include <algorithm>
#include <limits>

#include "imagelib/colors/ppm_reduce_internal.h"
#include "imagelib/system/pm.h"

namespace {

template <typename Distance>
struct reach_in {
    Distance bound;
    std::uint32_t count;
};

template <typename Distance>
reach_in<Distance> reach(const reduce_box& x, const std::uint16_t* fr, const std::uint16_t* fg, const std::uint16_t* fb,
                         std::size_t n, Distance* near) {
    const int lo0 = x.lo[0], lo1 = x.lo[1], lo2 = x.lo[2], hi0 = x.hi[0], hi1 = x.hi[1], hi2 = x.hi[2];
    // Per axis: the distance to the box (0 inside), and to its farther face.
    auto near_axis = [](int v, int lo, int hi) {
        return static_cast<Distance>(std::max(lo - v, 0) + std::max(v - hi, 0));
    };
    auto far_axis = [](int v, int lo, int hi) { return static_cast<Distance>(std::max(v - lo, hi - v)); };
    Distance bound = std::numeric_limits<Distance>::max();
    for (std::size_t j = 0; j < n; ++j) {
        const Distance n0 = near_axis(fr[j], lo0, hi0), n1 = near_axis(fg[j], lo1, hi1),
                       n2 = near_axis(fb[j], lo2, hi2);
        const Distance f0 = far_axis(fr[j], lo0, hi0), f1 = far_axis(fg[j], lo1, hi1), f2 = far_axis(fb[j], lo2, hi2);
        near[j] = n0 * n0 + n1 * n1 + n2 * n2;
        bound = std::min(bound, f0 * f0 + f1 * f1 + f2 * f2);
    }
    std::uint32_t count = 0;
    for (std::size_t j = 0; j < n; ++j) count += near[j] <= bound;
    return {bound, count};
}

template <typename Distance>
std::uint32_t nearest_index(const std::uint16_t* lr, const std::uint16_t* lg, const std::uint16_t* lb, std::uint32_t n,
                            int cr, int cg, int cb, Distance* distance) {
    Distance least = std::numeric_limits<Distance>::max();
    for (std::uint32_t j = 0; j < n; ++j) {
        const Distance dr = lr[j] - cr, dg = lg[j] - cg, db = lb[j] - cb;
        const Distance d = dr * dr + dg * dg + db * db;
        distance[j] = d;
        least = std::min(least, d);
    }
    std::uint32_t j = 0;
    while (distance[j] != least) ++j;
    return j;
}

}  // namespace

reduce_reach reduce_reach_of(const reduce_box& x, const std::uint16_t* r, const std::uint16_t* g,
                             const std::uint16_t* b, std::size_t n, std::int32_t* near) {
    const reach_in<std::int32_t> in = reach(x, r, g, b, n, near);
    return {in.bound, in.count};
}

std::uint32_t reduce_nearest_of(const std::uint16_t* r, const std::uint16_t* g, const std::uint16_t* b, std::uint32_t n,
                                int cr, int cg, int cb, std::int32_t* distance) {
    return nearest_index(r, g, b, n, cr, cg, cb, distance);
}

// The 32-bit loops once more for AVX2, where the build allows: eight
// distances a step where SSE2 has four and no 32-bit multiply.
#if defined(TOXWD_HAVE_AVX2)
__attribute__((target("avx2,bmi2"), flatten)) reduce_reach reduce_reach_of_avx2(const reduce_box& x,
                                                                                const std::uint16_t* r,
                                                                                const std::uint16_t* g,
                                                                                const std::uint16_t* b, std::size_t n,
                                                                                std::int32_t* near) {
    const reach_in<std::int32_t> in = reach(x, r, g, b, n, near);
    return {in.bound, in.count};
}

__attribute__((target("avx2,bmi2"), flatten)) std::uint32_t reduce_nearest_of_avx2(const std::uint16_t* r,
                                                                                   const std::uint16_t* g,
                                                                                   const std::uint16_t* b,
                                                                                   std::uint32_t n, int cr, int cg,
                                                                                   int cb, std::int32_t* distance) {
    return nearest_index(r, g, b, n, cr, cg, cb, distance);
}
#endif

reduce_nearest::reduce_nearest(const ppm_color_list& palette, unsigned maxval, bool fine)
    : maxval_(maxval),
      narrow_(maxval <= 255),
      coordinate_(reduce_coordinate_table(maxval, fine_cells)),
      coarse_(coarse_cells * coarse_cells * coarse_cells),
      fine_(fine ? fine_cells * fine_cells * fine_cells : 0) {
    for (scratch* s : {&near_, &distance_}) {
        if (narrow_)
            s->narrow.resize(palette.size());
        else
            s->wide.resize(palette.size());
    }
    for (std::size_t i = 0; i < palette.size(); ++i)
        everyone_.push(palette[i].r, palette[i].g, palette[i].b, static_cast<std::uint16_t>(i));
}

reduce_box reduce_nearest::cell_box(unsigned cr, unsigned cg, unsigned cb, unsigned cells) const {
    reduce_box x;
    const unsigned c[3] = {cr, cg, cb};
    for (int k = 0; k < 3; ++k) {
        x.lo[k] = static_cast<int>(reduce_coordinate_start(c[k], maxval_, cells));
        x.hi[k] = static_cast<int>(reduce_coordinate_start(c[k] + 1, maxval_, cells)) - 1;
    }
    return x;
}

template <typename Distance>
std::uint32_t reduce_nearest::list_candidates(const reduce_box& x, const entry_list& from, std::size_t first,
                                              std::size_t n) {
    const std::uint16_t *fr = from.r.data() + first, *fg = from.g.data() + first, *fb = from.b.data() + first;
    Distance* near = near_.of<Distance>();
    Distance bound;
    std::uint32_t count;
    if constexpr (sizeof(Distance) == 4) {
        const reduce_reach in = kernels_.reach(x, fr, fg, fb, n, near);
        bound = in.bound, count = in.count;
    } else {
        const reach_in<Distance> in = reach(x, fr, fg, fb, n, near);
        bound = in.bound, count = in.count;
    }
    const std::size_t bytes = (listed_count_ + count) * listed_words * sizeof(std::uint16_t);
    if (bytes > listed_.size) {
        // A photograph's lists come to about 100 KiB: they start in the run's arena.
        const std::size_t grown = std::max({bytes, 2 * listed_.size, std::size_t{128} << 10});
        if (!(listed_.data == nullptr ? pm_block_dense(listed_, grown) : pm_block_resize(listed_, grown)))
            pm_fail_memory(nullptr, "the colour search needs", bytes);
    }
    std::uint16_t* r = pm_block_array<std::uint16_t>(listed_) + listed_count_ * listed_words;
    std::uint16_t *g = r + count, *b = g + count, *position = b + count;
    const std::uint16_t* from_position = from.position.data() + first;
    std::uint32_t k = 0;
    for (std::size_t j = 0; j < n; ++j) {
        if (near[j] > bound) continue;
        r[k] = fr[j], g[k] = fg[j], b[k] = fb[j], position[k] = from_position[j];
        ++k;
    }
    return count;
}

std::uint32_t reduce_nearest::candidates(const reduce_box& x, const entry_list& from, std::size_t first,
                                         std::size_t n) {
    return narrow_ ? list_candidates<std::int32_t>(x, from, first, n)
                   : list_candidates<std::int64_t>(x, from, first, n);
}

std::uint32_t reduce_nearest::nearest_in(list_at list, unsigned r, unsigned g, unsigned b) {
    const std::uint16_t* lr = list_words(list);
    if (list.count == 1) return lr[3];
    const std::uint16_t *lg = lr + list.count, *lb = lg + list.count;
    const int cr = static_cast<int>(r), cg = static_cast<int>(g), cb = static_cast<int>(b);
    const std::uint32_t j = narrow_ ? kernels_.nearest(lr, lg, lb, list.count, cr, cg, cb, distance_.narrow.data())
                                    : nearest_index(lr, lg, lb, list.count, cr, cg, cb, distance_.wide.data());
    return lb[list.count + j];
}

void reduce_nearest::make_coarse(std::size_t cell, unsigned cr, unsigned cg, unsigned cb) {
    const std::uint32_t n = candidates(cell_box(cr, cg, cb, coarse_cells), everyone_, 0, everyone_.size());
    coarse_[cell] = {static_cast<std::uint32_t>(listed_count_), n};
    listed_count_ += n;
}

void reduce_nearest::make_fine(std::size_t cell, unsigned fr, unsigned fg, unsigned fb) {
    constexpr int down = fine_bits - coarse_bits;
    const unsigned cr = fr >> down, cg = fg >> down, cb = fb >> down;
    const std::size_t coarse = (std::size_t{cr} * coarse_cells + cg) * coarse_cells + cb;
    if (coarse_[coarse].start == unmade) make_coarse(coarse, cr, cg, cb);
    const list_at c = coarse_[coarse];
    if (listed_count_ + c.count > max_listed) {
        // No room for another list: the fine cell shares its coarse cell's.
        fine_[cell] = c;
        return;
    }
    // The coarse list is copied first: listed_ may move as it grows.
    const std::uint16_t* words = list_words(c);
    copied_.r.assign(words, words + c.count);
    copied_.g.assign(words + c.count, words + 2 * c.count);
    copied_.b.assign(words + 2 * c.count, words + 3 * c.count);
    copied_.position.assign(words + 3 * c.count, words + 4 * c.count);
    const std::uint32_t n = candidates(cell_box(fr, fg, fb, fine_cells), copied_, 0, c.count);
    fine_[cell] = {static_cast<std::uint32_t>(listed_count_), n};
    listed_count_ += n;
}

std::uint32_t reduce_nearest::find_coarse(unsigned r, unsigned g, unsigned b) {
    constexpr int down = fine_bits - coarse_bits;
    const unsigned cr = coordinate_[r] >> down, cg = coordinate_[g] >> down, cb = coordinate_[b] >> down;
    const std::size_t coarse = (std::size_t{cr} * coarse_cells + cg) * coarse_cells + cb;
    if (coarse_[coarse].start == unmade) make_coarse(coarse, cr, cg, cb);
    return nearest_in(coarse_[coarse], r, g, b);
}

reduce_lookup_grid reduce_lookup_cells(const ppm_color_list& palette, unsigned maxval, unsigned cells) {
    unsigned lo = 0, hi = maxval;
    if (maxval > 255 && !palette.empty()) {
        unsigned least = maxval, most = 0;
        for (const ppm_color& c : palette) {
            least = std::min({least, unsigned{c.r}, unsigned{c.g}, unsigned{c.b}});
            most = std::max({most, unsigned{c.r}, unsigned{c.g}, unsigned{c.b}});
        }
        if (most - least < (maxval + 1) / 2) lo = least, hi = most;
    }
    const unsigned span = hi - lo;  // the grid's levels are lo + 0..span
    reduce_lookup_grid grid;
    grid.coordinate.resize(std::size_t{maxval} + 1);
    for (unsigned level = 0; level <= maxval; ++level)
        grid.coordinate[level] =
            static_cast<std::uint8_t>(reduce_coordinate(std::clamp(level, lo, hi) - lo, span, cells));
    for (unsigned c = 0; c < cells; ++c)
        grid.centre.push_back(
            lo + (reduce_coordinate_start(c, span, cells) + reduce_coordinate_start(c + 1, span, cells) - 1) / 2);
    return grid;
}
