// Refinement of the colormap by k-means over the histogram's cells: each cell
// goes whole to the entry nearest its centroid, and each entry moves to the
// centroid of its cells' pixels, exact from the cells' sums.
#include <algorithm>

#include "imagelib/colors/ppm_reduce_internal.h"

namespace {

// A non-empty cell, copied out of the histogram: the rounds read a list of
// the cells a picture meets, not the whole cube.
struct cell_point {
    ppm_histogram_cell sums;
    ppm_color centroid;
};

std::uint64_t rounded_mean(std::uint64_t sum, std::uint64_t count) { return (sum + count / 2) / count; }

// Rounds of assignment and update, at most: small colormaps keep improving
// for about 30, large ones cost more a round and gain less.
// Colormaps up to this size look first among the last owner's nearest
// entries (that many of them); the entries' distances to each other are
// quadratic in their number.
constexpr std::size_t bounded_limit = 2048;  // and positions fit 16 bits
constexpr std::uint32_t neighbours = 24;

int rounds_for(int colours) { return colours <= 256 ? 30 : colours <= 1024 ? 12 : colours <= 8192 ? 4 : 2; }

// Rounds until the colormap settles or the rounds run out.
void settle(const ppm_histogram& h, const std::vector<cell_point>& points, ppm_color_list& palette, int colours) {
    std::vector<std::uint32_t> owner(points.size());
    struct sums {
        std::uint64_t count, r, g, b;
    };
    std::vector<sums> total;
    std::vector<std::uint32_t> order, moved_to;
    struct neighbour_at {
        std::uint64_t distance;
        std::uint32_t entry;
    };
    std::vector<neighbour_at> neighbour;
    std::vector<std::uint64_t> ranked;
    std::vector<std::uint64_t> reach;
    std::vector<std::uint32_t> listed_count;
    ppm_color_list unsorted;
    const int rounds = rounds_for(colours);
    for (int round = 0; round < rounds; ++round) {
        // Sorted, so that ties go the same way whatever the order the
        // entries came in; the cells' owners follow their entries.
        order.resize(palette.size());
        for (std::uint32_t e = 0; e < order.size(); ++e) order[e] = e;
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            return ppm_key48(palette[a]) < ppm_key48(palette[b]);
        });
        unsorted = palette;
        moved_to.resize(palette.size());
        for (std::uint32_t e = 0; e < order.size(); ++e) {
            palette[e] = unsorted[order[e]];
            moved_to[order[e]] = e;
        }
        const ppm_color_list before = palette;
        // Each entry's nearest others, by distance. A cell whose last owner c
        // is at distance d keeps to c and those others within 2d of c: any
        // entry farther from c is farther than d from the cell.
        const bool bounded = round > 0 && palette.size() <= bounded_limit;
        if (bounded) {
            const std::size_t n = palette.size();
            neighbour.resize(n * neighbours);
            reach.assign(n, ~std::uint64_t{0});
            listed_count.assign(n, 0);
            for (std::size_t e = 0; e < n; ++e) {
                // Distance and position in one key (distances are below 2^34,
                // positions below 2^16): ordered by distance, ties by position.
                ranked.clear();
                for (std::size_t o = 0; o < n; ++o)
                    if (o != e) ranked.push_back(reduce_distance(palette[e], palette[o].r, palette[o].g, palette[o].b) << 16 | o);
                const std::size_t listed = std::min<std::size_t>(ranked.size(), neighbours);
                const auto cut = ranked.begin() + static_cast<std::ptrdiff_t>(listed);
                std::nth_element(ranked.begin(), cut, ranked.end());
                std::sort(ranked.begin(), cut);
                neighbour_at* list = neighbour.data() + e * neighbours;
                for (std::size_t k = 0; k < listed; ++k) list[k] = {ranked[k] >> 16, static_cast<std::uint32_t>(ranked[k] & 0xffff)};
                // The least distance not listed: the list's reach.
                if (listed < ranked.size()) reach[e] = *cut >> 16;
                listed_count[e] = static_cast<std::uint32_t>(listed);
            }
        }
        // Each cell of the histogram is one fine cell of the search: the coarse
        // lists alone serve.
        reduce_nearest nearest(palette, h.maxval, false);
        total.assign(palette.size(), sums{0, 0, 0, 0});
        for (std::size_t p = 0; p < points.size(); ++p) {
            const ppm_color& c = points[p].centroid;
            bool kept = false;
            if (bounded) {
                const std::uint32_t last = moved_to[owner[p]];
                const std::uint64_t d = reduce_distance(palette[last], c.r, c.g, c.b), limit = 4 * d;
                // Entries at exactly 2d from c may tie with it: the limit is inclusive.
                if (limit < reach[last]) {
                    std::uint32_t best = last;
                    std::uint64_t best_distance = d;
                    const neighbour_at* list = neighbour.data() + std::size_t{last} * neighbours;
                    for (std::uint32_t j = 0; j < listed_count[last] && list[j].distance <= limit; ++j) {
                        const std::uint64_t dj = reduce_distance(palette[list[j].entry], c.r, c.g, c.b);
                        if (dj < best_distance || (dj == best_distance && list[j].entry < best)) {
                            best = list[j].entry;
                            best_distance = dj;
                        }
                    }
                    owner[p] = best;
                    kept = true;
                }
            }
            if (!kept) owner[p] = nearest.find_coarse(c.r, c.g, c.b);
            const ppm_histogram_cell& cell = points[p].sums;
            sums& s = total[owner[p]];
            s.count += cell.count;
            s.r += cell.r;
            s.g += cell.g;
            s.b += cell.b;
        }
        // Entries no cell chose, and room left, go to the cells whose pixels
        // are served worst (count times squared distance, saturating); not in
        // the last round, whose entries must be centroids.
        std::vector<std::size_t> idle;
        for (std::size_t e = 0; e < palette.size(); ++e)
            if (total[e].count == 0) idle.push_back(e);
        const std::size_t room = static_cast<std::size_t>(colours) - palette.size();
        std::vector<std::pair<std::uint64_t, std::size_t>> worst;
        if (round + 1 < rounds && idle.size() + room > 0) {
            for (std::size_t p = 0; p < points.size(); ++p) {
                const ppm_color& c = points[p].centroid;
                std::uint64_t cost;
                if (__builtin_mul_overflow(points[p].sums.count, reduce_distance(palette[owner[p]], c.r, c.g, c.b), &cost))
                    cost = ~std::uint64_t{0};
                if (cost > 0) worst.push_back({cost, p});
            }
            const std::size_t take = std::min(worst.size(), idle.size() + room);
            std::partial_sort(worst.begin(), worst.begin() + static_cast<std::ptrdiff_t>(take), worst.end(),
                              [](const auto& a, const auto& b) { return a.first > b.first || (a.first == b.first && a.second < b.second); });
            worst.resize(take);
        }
        for (std::size_t e = 0; e < palette.size(); ++e) {
            const sums& s = total[e];
            if (s.count == 0) continue;
            palette[e] = {static_cast<std::uint16_t>(rounded_mean(s.r, s.count)), static_cast<std::uint16_t>(rounded_mean(s.g, s.count)),
                          static_cast<std::uint16_t>(rounded_mean(s.b, s.count))};
        }
        std::size_t next = 0;
        for (const auto& [cost, p] : worst) {
            if (next < idle.size())
                palette[idle[next++]] = points[p].centroid;
            else
                palette.push_back(points[p].centroid);
        }
        // Settled: the same entries would take the same cells again.
        if (std::equal(palette.begin(), palette.end(), before.begin(), before.end(),
                       [](const ppm_color& a, const ppm_color& b) { return ppm_key48(a) == ppm_key48(b); }))
            break;
    }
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

colormap_error measure(const std::vector<cell_point>& points, const std::vector<std::uint64_t>& weight, const ppm_color_list& palette) {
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

}  // namespace

void reduce_kmeans(const ppm_histogram& h, ppm_color_list& palette, int colours, bool escapes) {
    const ppm_histogram_cell* cells = h.colour_cells();
    std::vector<cell_point> points;
    for (std::uint32_t i = 0; i < ppm_histogram_cells; ++i) {
        const ppm_histogram_cell& c = cells[i];
        if (c.count == 0) continue;
        points.push_back({c, {static_cast<std::uint16_t>(rounded_mean(c.r, c.count)), static_cast<std::uint16_t>(rounded_mean(c.g, c.count)),
                              static_cast<std::uint16_t>(rounded_mean(c.b, c.count))}});
    }
    settle(h, points, palette, colours);
    // K-means stops where no single entry wants to move; an entry that
    // serves little may serve more inside the group that carries most error.
    // Each escape moves the entry whose removal costs least to that group's
    // worst cell and settles again, kept only if the cells' error fell; an
    // entry whose move did not pay is not tried again. Weights keep the
    // error's sum within 64 bits whatever the picture's size and depth.
    if (escapes && colours <= escape_limit && palette.size() > 1) {
        std::uint64_t pixels = 0;
        for (const cell_point& p : points) pixels += p.sums.count;
        const int shift = reduce_weight_shift(pixels);
        std::vector<std::uint64_t> weight(points.size());
        for (std::size_t p = 0; p < points.size(); ++p) weight[p] = reduce_weight(points[p].sums.count, shift);
        colormap_error now = measure(points, weight, palette);
        for (int tries = 0; tries < colours / 4; ++tries) {
            const auto cheapest = static_cast<std::size_t>(std::min_element(now.removal.begin(), now.removal.end()) - now.removal.begin());
            ppm_color_list trial = palette;
            trial[cheapest] = points[now.worst_cell].centroid;
            settle(h, points, trial, colours);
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
    // Entries that no cell chose in the last round stay: harmless, since the
    // final mapping may still pick them for a pixel whose cell went elsewhere.
    std::sort(palette.begin(), palette.end(), [](const ppm_color& a, const ppm_color& b) { return ppm_key48(a) < ppm_key48(b); });
}
