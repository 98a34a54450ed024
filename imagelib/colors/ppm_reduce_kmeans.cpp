// Refinement of the colormap by k-means over the histogram's cells: each cell
// goes whole to the entry nearest its centroid, and each entry moves to the
// centroid of its cells' pixels, exact from the cells' sums.
#include <algorithm>

#include "imagelib/colors/ppm_reduce_internal.h"
#include "imagelib/system/pm.h"

namespace {

// A non-empty cell, copied out of the histogram: the rounds read a list of
// the cells a picture meets, not the whole cube.
// A cell's centroid and owner, beside its sums in the histogram (the same
// index).
struct cell_point {
    ppm_color centroid;
    std::uint32_t owner;  // the entry nearest the centroid, in the last round
};

// The cells, with each one's owner, in one block of huge pages.
struct cell_points {
    pm_block block;
    std::size_t n = 0;
    cell_point* begin() { return pm_block_array<cell_point>(block); }
    cell_point* end() { return begin() + n; }
    const cell_point* begin() const { return pm_block_array<const cell_point>(block); }
    const cell_point* end() const { return begin() + n; }
    std::size_t size() const { return n; }
    cell_point& operator[](std::size_t i) { return begin()[i]; }
    const cell_point& operator[](std::size_t i) const { return begin()[i]; }
};

std::uint64_t rounded_mean(std::uint64_t sum, std::uint64_t count) { return (sum + count / 2) / count; }

// Colormaps up to this size look first among the last owner's nearest
// entries (that many of them); the entries' distances to each other are
// quadratic in their number.
constexpr std::size_t bounded_limit = 2048;  // and positions fit 16 bits
constexpr std::uint32_t neighbours = 24;

// Rounds of assignment and update, at most: small colormaps keep improving
// for about 30, large ones cost more a round and gain less.
int rounds_for(int colours) { return colours <= 256 ? 30 : colours <= 1024 ? 12 : colours <= 8192 ? 4 : 2; }

// Error diffusion keeps a colormap that the cuts filled: over photographs at
// 16 to 256 colours, rounds of k-means left the error after a slight blur
// as it was (within 0.5 dB either way) and cost most of the reduction's
// time. The cuts' means are in an 8-bit scale, so deeper samples take one
// round, which moves each entry to its cells' centroid at full precision.
// A colormap the cuts left short (colours in few cells) takes the rounds
// that fill it.
int rounds_for(const ppm_histogram& h, const ppm_color_list& palette, int colours, bool diffusion) {
    if (diffusion && palette.size() == static_cast<std::size_t>(colours)) return h.maxval <= 255 ? 0 : 1;
    return rounds_for(colours);
}

// The state of the rounds: each cell's owner and the scratch lists, kept
// from one round to the next.
class kmeans_rounds {
public:
    kmeans_rounds(const ppm_histogram& h, cell_points& points, ppm_color_list& palette, int colours, int rounds)
        : h_(h), points_(points), palette_(palette), colours_(colours), rounds_(rounds) {}

    // Rounds until the colormap settles or the rounds run out.
    void run() {
        for (int round = 0; round < rounds_; ++round) {
            sort_entries();
            const ppm_color_list before = palette_;
            const bool bounded = round > 0 && palette_.size() <= bounded_limit;
            if (bounded) list_neighbours();
            assign_cells(bounded);
            // Not in the last round, whose entries must be centroids.
            const bool refill = round + 1 < rounds_;
            move_entries(refill);
            // Settled: the same entries would take the same cells again.
            if (std::equal(palette_.begin(), palette_.end(), before.begin(), before.end(),
                           [](const ppm_color& a, const ppm_color& b) { return ppm_key48(a) == ppm_key48(b); }))
                break;
        }
    }

private:
    struct sums {
        std::uint64_t count, r, g, b;
    };
    struct neighbour_at {
        std::uint64_t distance;
        std::uint32_t entry;
    };

    // Sorted, so that ties go the same way whatever the order the entries
    // came in; the cells' owners follow their entries.
    void sort_entries() {
        order_.resize(palette_.size());
        for (std::uint32_t e = 0; e < order_.size(); ++e) order_[e] = e;
        std::stable_sort(order_.begin(), order_.end(), [&](std::uint32_t a, std::uint32_t b) {
            return ppm_key48(palette_[a]) < ppm_key48(palette_[b]);
        });
        unsorted_ = palette_;
        moved_to_.resize(palette_.size());
        for (std::uint32_t e = 0; e < order_.size(); ++e) {
            palette_[e] = unsorted_[order_[e]];
            moved_to_[order_[e]] = e;
        }
    }

    // Each entry's nearest others, by distance. A cell whose last owner c is
    // at distance d keeps to c and those others within 2d of c: any entry
    // farther from c is farther than d from the cell.
    void list_neighbours() {
        const std::size_t n = palette_.size();
        neighbour_.resize(n * neighbours);
        reach_.assign(n, ~std::uint64_t{0});
        listed_count_.assign(n, 0);
        for (std::size_t e = 0; e < n; ++e) {
            // Distance and position in one key (distances are below 2^34,
            // positions below 2^16): ordered by distance, ties by position.
            ranked_.clear();
            for (std::size_t o = 0; o < n; ++o)
                if (o != e)
                    ranked_.push_back(reduce_distance(palette_[e], palette_[o].r, palette_[o].g, palette_[o].b) << 16 |
                                      o);
            const std::size_t listed = std::min<std::size_t>(ranked_.size(), neighbours);
            const auto cut = ranked_.begin() + static_cast<std::ptrdiff_t>(listed);
            std::nth_element(ranked_.begin(), cut, ranked_.end());
            std::sort(ranked_.begin(), cut);
            neighbour_at* list = neighbour_.data() + e * neighbours;
            for (std::size_t k = 0; k < listed; ++k)
                list[k] = {ranked_[k] >> 16, static_cast<std::uint32_t>(ranked_[k] & 0xffff)};
            // The least distance not listed: the list's reach.
            if (listed < ranked_.size()) reach_[e] = *cut >> 16;
            listed_count_[e] = static_cast<std::uint32_t>(listed);
        }
    }

    // The nearest entry to c among its last owner's listed neighbours, or
    // false when the list cannot settle it.
    bool nearest_listed(const ppm_color& c, std::uint32_t last, std::uint32_t& found) const {
        const std::uint64_t d = reduce_distance(palette_[last], c.r, c.g, c.b), limit = 4 * d;
        // Entries at exactly 2d from c may tie with it: the limit is inclusive.
        if (limit >= reach_[last]) return false;
        std::uint32_t best = last;
        std::uint64_t best_distance = d;
        const neighbour_at* list = neighbour_.data() + std::size_t{last} * neighbours;
        for (std::uint32_t j = 0; j < listed_count_[last] && list[j].distance <= limit; ++j) {
            const std::uint64_t dj = reduce_distance(palette_[list[j].entry], c.r, c.g, c.b);
            if (dj < best_distance || (dj == best_distance && list[j].entry < best)) {
                best = list[j].entry;
                best_distance = dj;
            }
        }
        found = best;
        return true;
    }

    // Each cell to its nearest entry, and the entries' sums.
    void assign_cells(bool bounded) {
        // Each cell of the histogram is one fine cell of the search: the
        // coarse lists alone serve.
        reduce_nearest nearest(palette_, h_.maxval, false);
        total_.assign(palette_.size(), sums{0, 0, 0, 0});
        for (std::size_t p = 0; p < points_.size(); ++p) {
            const ppm_color& c = points_[p].centroid;
            std::uint32_t found = 0;
            if (bounded && nearest_listed(c, moved_to_[points_[p].owner], found))
                points_[p].owner = found;
            else
                points_[p].owner = nearest.find_coarse(c.r, c.g, c.b);
            const ppm_histogram_cell& cell = h_.colour_cells()[p];
            sums& s = total_[points_[p].owner];
            s.count += cell.count;
            s.r += cell.r;
            s.g += cell.g;
            s.b += cell.b;
        }
    }

    // The cells whose pixels are served worst (count times squared distance,
    // saturating), at most `take` of them, worst first (ties to the lower
    // cell). Kept in a heap of `take`, whose top is the least bad kept: the
    // cells may be many more than the colormap's entries.
    std::vector<std::pair<std::uint64_t, std::size_t>> worst_cells(std::size_t take) const {
        std::vector<std::pair<std::uint64_t, std::size_t>> worst;
        if (take == 0) return worst;
        const auto worse = [](const std::pair<std::uint64_t, std::size_t>& a,
                              const std::pair<std::uint64_t, std::size_t>& b) {
            return a.first > b.first || (a.first == b.first && a.second < b.second);
        };
        worst.reserve(std::min(take, points_.size()));
        for (std::size_t p = 0; p < points_.size(); ++p) {
            const ppm_color& c = points_[p].centroid;
            std::uint64_t cost;
            if (__builtin_mul_overflow(h_.colour_cells()[p].count,
                                       reduce_distance(palette_[points_[p].owner], c.r, c.g, c.b), &cost))
                cost = ~std::uint64_t{0};
            if (cost == 0) continue;
            if (worst.size() < take) {
                worst.push_back({cost, p});
                std::push_heap(worst.begin(), worst.end(), worse);
            } else if (worse({cost, p}, worst.front())) {
                std::pop_heap(worst.begin(), worst.end(), worse);
                worst.back() = {cost, p};
                std::push_heap(worst.begin(), worst.end(), worse);
            }
        }
        std::sort_heap(worst.begin(), worst.end(), worse);
        return worst;
    }

    // Each chosen entry to its cells' centroid. With `refill`, entries no
    // cell chose, and room left, go to the worst served cells.
    void move_entries(bool refill) {
        std::vector<std::size_t> idle;
        for (std::size_t e = 0; e < palette_.size(); ++e)
            if (total_[e].count == 0) idle.push_back(e);
        const std::size_t room = static_cast<std::size_t>(colours_) - palette_.size();
        std::vector<std::pair<std::uint64_t, std::size_t>> worst;
        if (refill && idle.size() + room > 0) worst = worst_cells(idle.size() + room);
        for (std::size_t e = 0; e < palette_.size(); ++e) {
            const sums& s = total_[e];
            if (s.count == 0) continue;
            palette_[e] = {static_cast<std::uint16_t>(rounded_mean(s.r, s.count)),
                           static_cast<std::uint16_t>(rounded_mean(s.g, s.count)),
                           static_cast<std::uint16_t>(rounded_mean(s.b, s.count))};
        }
        std::size_t next = 0;
        for (const auto& [cost, p] : worst) {
            if (next < idle.size())
                palette_[idle[next++]] = points_[p].centroid;
            else
                palette_.push_back(points_[p].centroid);
        }
    }

    const ppm_histogram& h_;
    cell_points& points_;
    ppm_color_list& palette_;
    const int colours_, rounds_;
    std::vector<sums> total_;
    std::vector<std::uint32_t> order_, moved_to_;
    std::vector<neighbour_at> neighbour_;
    std::vector<std::uint64_t> ranked_, reach_;
    std::vector<std::uint32_t> listed_count_;
    ppm_color_list unsorted_;
};

// Rounds until the colormap settles or the rounds run out.
void settle(const ppm_histogram& h, cell_points& points, ppm_color_list& palette, int colours, int rounds) {
    kmeans_rounds(h, points, palette, colours, rounds).run();
}

// The cells' error under a colormap (weights times squared distance to the
// nearest entry), what each entry's removal would add to it (its cells then
// go to their second nearest), and the worst cell of the entry whose cells
// carry the most error.
struct colormap_error {
    std::uint64_t total = 0;
    std::vector<std::uint64_t> removal;
    std::size_t worst_cell = 0;
};

colormap_error measure(const cell_points& points, const std::vector<std::uint64_t>& weight,
                       const ppm_color_list& palette) {
    colormap_error e;
    e.removal.assign(palette.size(), 0);
    std::vector<std::uint64_t> served(palette.size(), 0), worst_in(palette.size(), 0);
    std::vector<std::size_t> worst_at(palette.size(), 0);
    for (std::size_t p = 0; p < points.size(); ++p) {
        const ppm_color& c = points[p].centroid;
        std::uint64_t d1 = ~std::uint64_t{0}, d2 = ~std::uint64_t{0};
        std::size_t first = 0;
        for (std::size_t k = 0; k < palette.size(); ++k) {
            const std::uint64_t d = reduce_distance(palette[k], c.r, c.g, c.b);
            if (d < d1) {
                d2 = d1;
                d1 = d;
                first = k;
            } else if (d < d2) {
                d2 = d;
            }
        }
        const std::uint64_t cost = weight[p] * d1;
        e.total += cost;
        served[first] += cost;
        if (cost > worst_in[first]) {
            worst_in[first] = cost;
            worst_at[first] = p;
        }
        if (palette.size() > 1) e.removal[first] += weight[p] * (d2 - d1);
    }
    const auto most = static_cast<std::size_t>(std::max_element(served.begin(), served.end()) - served.begin());
    e.worst_cell = worst_at[most];
    return e;
}

// Escapes from a local minimum, tried on colormaps up to this size: each
// measure scans the whole colormap for every cell.
constexpr int escape_limit = 64;

// Each cell's centroid, beside its sums in the histogram.
cell_points centroids(const ppm_histogram& h) {
    const ppm_histogram_cell* cells = h.colour_cells();
    cell_points points;
    if (!pm_block_dense(points.block, h.occupied * sizeof(cell_point) + 1))
        pm_fail_memory(nullptr, "the colour cells need", h.occupied * sizeof(cell_point));
    for (std::size_t i = 0; i < h.occupied; ++i) {
        const ppm_histogram_cell& c = cells[i];
        points[points.n++] = {{static_cast<std::uint16_t>(rounded_mean(c.r, c.count)),
                               static_cast<std::uint16_t>(rounded_mean(c.g, c.count)),
                               static_cast<std::uint16_t>(rounded_mean(c.b, c.count))},
                              0};
    }
    return points;
}

// K-means stops where no single entry wants to move; an entry that serves
// little may serve more inside the group that carries most error. Each
// escape moves the entry whose removal costs least to that group's worst
// cell and settles again, kept only if the cells' error fell; an entry whose
// move did not pay is not tried again. Weights keep the error's sum within
// 64 bits whatever the picture's size and depth.
void escape(const ppm_histogram& h, cell_points& points, ppm_color_list& palette, int colours, int rounds) {
    const ppm_histogram_cell* cells = h.colour_cells();
    std::uint64_t pixels = 0;
    for (std::size_t p = 0; p < points.size(); ++p) pixels += cells[p].count;
    const int shift = reduce_weight_shift(pixels);
    std::vector<std::uint64_t> weight(points.size());
    for (std::size_t p = 0; p < points.size(); ++p) weight[p] = reduce_weight(cells[p].count, shift);
    colormap_error now = measure(points, weight, palette);
    for (int tries = 0; tries < colours / 4; ++tries) {
        const auto cheapest =
            static_cast<std::size_t>(std::min_element(now.removal.begin(), now.removal.end()) - now.removal.begin());
        ppm_color_list trial = palette;
        trial[cheapest] = points[now.worst_cell].centroid;
        settle(h, points, trial, colours, rounds);
        colormap_error then = measure(points, weight, trial);
        if (then.total >= now.total) {
            // This entry stays; the next cheapest may go instead.
            now.removal[cheapest] = ~std::uint64_t{0};
            continue;
        }
        palette = std::move(trial);
        now = std::move(then);
    }
}

}  // namespace

void reduce_kmeans(const ppm_histogram& h, ppm_color_list& palette, int colours, bool diffusion) {
    const int rounds = rounds_for(h, palette, colours, diffusion);
    if (rounds > 0) {
        cell_points points = centroids(h);
        settle(h, points, palette, colours, rounds);
        if (!diffusion && colours <= escape_limit && palette.size() > 1) escape(h, points, palette, colours, rounds);
    }
    // Entries that no cell chose in the last round stay: harmless, since the
    // final mapping may still pick them for a pixel whose cell went elsewhere.
    reduce_sort_colours(palette);
}
