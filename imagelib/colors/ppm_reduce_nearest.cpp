// The exactly nearest colormap entry. A point's nearest entry e has
// d(p, e) <= d(p, f) for every entry f, and d(p, f) is at most f's farthest
// distance from the point's grid cell, while d(p, e) is at least e's nearest
// distance from the cell. So only entries whose nearest distance from a cell
// is at most the smallest farthest distance can be nearest to a point in it;
// the same holds with f ranging over any list that holds every entry that can
// be nearest, so a fine cell's list is drawn from its coarse cell's. Lists
// keep position order, so the first of the least distance wins a tie.
#include <algorithm>

#include "imagelib/colors/ppm_reduce_internal.h"


reduce_nearest::reduce_nearest(const ppm_color_list& palette, unsigned maxval, bool fine)
    : maxval_(maxval),
      coordinate_(reduce_coordinate_table(maxval, fine_cells)),
      everyone_(palette.size()),
      coarse_(coarse_cells * coarse_cells * coarse_cells),
      fine_(fine ? fine_cells * fine_cells * fine_cells : 0) {
    for (std::size_t i = 0; i < palette.size(); ++i)
        everyone_[i] = {palette[i].r, palette[i].g, palette[i].b, static_cast<std::uint16_t>(i)};
}

reduce_nearest::box reduce_nearest::cell_box(unsigned cr, unsigned cg, unsigned cb, unsigned cells) const {
    box b;
    const unsigned c[3] = {cr, cg, cb};
    for (int k = 0; k < 3; ++k) {
        b.lo[k] = reduce_coordinate_start(c[k], maxval_, cells);
        b.hi[k] = reduce_coordinate_start(c[k] + 1, maxval_, cells) - 1;
    }
    return b;
}

std::uint32_t reduce_nearest::list_candidates(const box& b, const listed_entry* from, std::uint32_t n) {
    auto distances = [&b](const listed_entry& e, std::uint64_t& near, std::uint64_t& far) {
        const unsigned v[3] = {e.r, e.g, e.b};
        near = far = 0;
        for (int k = 0; k < 3; ++k) {
            const std::uint64_t below = v[k] < b.lo[k] ? b.lo[k] - v[k] : 0, above = v[k] > b.hi[k] ? v[k] - b.hi[k] : 0;
            const std::uint64_t to_lo = v[k] > b.lo[k] ? v[k] - b.lo[k] : b.lo[k] - v[k];
            const std::uint64_t to_hi = v[k] > b.hi[k] ? v[k] - b.hi[k] : b.hi[k] - v[k];
            const std::uint64_t f = std::max(to_lo, to_hi);
            near += (below + above) * (below + above);
            far += f * f;
        }
    };
    std::uint64_t bound = ~std::uint64_t{0};
    near_.resize(n);
    for (std::uint32_t j = 0; j < n; ++j) {
        std::uint64_t far;
        distances(from[j], near_[j], far);
        bound = std::min(bound, far);
    }
    std::uint32_t count = 0;
    for (std::uint32_t j = 0; j < n; ++j) {
        if (near_[j] > bound) continue;
        listed_.push_back(from[j]);
        ++count;
    }
    return count;
}

void reduce_nearest::make_coarse(std::size_t cell, unsigned cr, unsigned cg, unsigned cb) {
    const std::size_t start = listed_.size();
    const std::uint32_t n = list_candidates(cell_box(cr, cg, cb, coarse_cells), everyone_.data(),
                                            static_cast<std::uint32_t>(everyone_.size()));
    coarse_[cell] = {static_cast<std::uint32_t>(start), n};
}

void reduce_nearest::make_fine(std::size_t cell, unsigned fr, unsigned fg, unsigned fb) {
    constexpr int down = fine_bits - coarse_bits;
    const unsigned cr = fr >> down, cg = fg >> down, cb = fb >> down;
    const std::size_t coarse = (std::size_t{cr} * coarse_cells + cg) * coarse_cells + cb;
    if (coarse_[coarse].start == unmade) make_coarse(coarse, cr, cg, cb);
    const list_at c = coarse_[coarse];
    if (listed_.size() + c.count > max_listed) {
        // No room for another list: the fine cell shares its coarse cell's.
        fine_[cell] = c;
        return;
    }
    const std::size_t start = listed_.size();
    // The coarse list is copied first: listed_ may move as it grows.
    const std::vector<listed_entry> from(listed_.begin() + c.start, listed_.begin() + c.start + c.count);
    const std::uint32_t n = list_candidates(cell_box(fr, fg, fb, fine_cells), from.data(), c.count);
    fine_[cell] = {static_cast<std::uint32_t>(start), n};
}

std::uint32_t reduce_nearest::find_coarse(unsigned r, unsigned g, unsigned b) {
    constexpr int down = fine_bits - coarse_bits;
    const unsigned cr = coordinate_[r] >> down, cg = coordinate_[g] >> down, cb = coordinate_[b] >> down;
    const std::size_t coarse = (std::size_t{cr} * coarse_cells + cg) * coarse_cells + cb;
    if (coarse_[coarse].start == unmade) make_coarse(coarse, cr, cg, cb);
    return nearest_of(listed_.data() + coarse_[coarse].start, coarse_[coarse].count, r, g, b);
}
