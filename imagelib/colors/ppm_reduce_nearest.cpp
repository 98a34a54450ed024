// The exactly nearest colormap entry. A point's nearest entry e has
// d(p, e) <= d(p, f) for every entry f, and d(p, f) is at most f's farthest
// distance from the point's grid cell, while d(p, e) is at least e's nearest
// distance from the cell. So only entries whose nearest distance from a cell
// is at most the smallest farthest distance can be nearest to a point in it;
// scanned in position order, the first of the least distance wins a tie.
#include <algorithm>

#include "imagelib/colors/ppm_reduce_internal.h"

reduce_nearest::reduce_nearest(const ppm_color_list& palette, unsigned maxval)
    : palette_(palette),
      maxval_(maxval),
      coordinate_(reduce_coordinate_table(maxval, grid)),
      cell_start_(grid * grid * grid, unmade),
      cell_count_(grid * grid * grid, 0),
      cache_keys_(std::size_t{1} << cache_bits, ~std::uint64_t{0}),
      cache_entries_(std::size_t{1} << cache_bits, 0) {}

void reduce_nearest::make_cell(std::size_t cell, unsigned cr, unsigned cg, unsigned cb) {
    unsigned lo[3], hi[3];
    const unsigned c[3] = {cr, cg, cb};
    for (int k = 0; k < 3; ++k) {
        lo[k] = reduce_coordinate_start(c[k], maxval_, grid);
        hi[k] = reduce_coordinate_start(c[k] + 1, maxval_, grid) - 1;
    }
    auto axis = [](unsigned v, unsigned l, unsigned h, std::uint64_t& near, std::uint64_t& far) {
        const std::uint64_t below = v < l ? l - v : 0, above = v > h ? v - h : 0;
        const std::uint64_t n = below + above;
        const std::uint64_t f = std::max<std::uint64_t>(v > l ? v - l : l - v, v > h ? v - h : h - v);
        near += n * n;
        far += f * f;
    };
    std::uint64_t bound = ~std::uint64_t{0};
    for (const ppm_color& e : palette_) {
        std::uint64_t near = 0, far = 0;
        axis(e.r, lo[0], hi[0], near, far);
        axis(e.g, lo[1], hi[1], near, far);
        axis(e.b, lo[2], hi[2], near, far);
        bound = std::min(bound, far);
    }
    const std::size_t start = listed_.size();
    for (std::size_t i = 0; i < palette_.size(); ++i) {
        const ppm_color& e = palette_[i];
        std::uint64_t near = 0, far = 0;
        axis(e.r, lo[0], hi[0], near, far);
        axis(e.g, lo[1], hi[1], near, far);
        axis(e.b, lo[2], hi[2], near, far);
        if (near > bound) continue;
        if (listed_.size() == max_listed) {
            // No room for more lists: this cell scans every entry.
            listed_.resize(start);
            cell_start_[cell] = every;
            return;
        }
        listed_.push_back(static_cast<std::uint16_t>(i));
    }
    cell_start_[cell] = static_cast<std::uint32_t>(start);
    cell_count_[cell] = static_cast<std::uint32_t>(listed_.size() - start);
}

std::uint32_t reduce_nearest::search(unsigned r, unsigned g, unsigned b) {
    const unsigned cr = coordinate_[r], cg = coordinate_[g], cb = coordinate_[b];
    const std::size_t cell = (std::size_t{cr} * grid + cg) * grid + cb;
    if (cell_start_[cell] == unmade) make_cell(cell, cr, cg, cb);
    std::uint32_t best = 0;
    std::uint64_t best_distance = ~std::uint64_t{0};
    if (cell_start_[cell] == every) {
        for (std::size_t i = 0; i < palette_.size(); ++i) {
            const std::uint64_t d = reduce_distance(palette_[i], r, g, b);
            if (d < best_distance) {
                best_distance = d;
                best = static_cast<std::uint32_t>(i);
            }
        }
        return best;
    }
    const std::uint16_t* list = listed_.data() + cell_start_[cell];
    const std::uint32_t n = cell_count_[cell];
    for (std::uint32_t j = 0; j < n; ++j) {
        const std::uint64_t d = reduce_distance(palette_[list[j]], r, g, b);
        if (d < best_distance) {
            best_distance = d;
            best = list[j];
        }
    }
    return best;
}
