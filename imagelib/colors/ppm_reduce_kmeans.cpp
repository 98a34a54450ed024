// Refinement of the colormap by k-means over the histogram's cells: each cell
// goes whole to the entry nearest its centroid, and each entry moves to the
// centroid of its cells' pixels, exact from the cells' sums.
#include <algorithm>

#include "imagelib/colors/ppm_reduce_internal.h"

namespace {

struct cell_point {
    std::uint32_t index;  // in the histogram
    ppm_color centroid;
};

std::uint64_t rounded_mean(std::uint64_t sum, std::uint64_t count) { return (sum + count / 2) / count; }

// Rounds of assignment and update, at most: small colormaps keep improving
// for about 30, large ones cost more a round and gain less.
int rounds_for(int colours) { return colours <= 256 ? 30 : colours <= 1024 ? 12 : colours <= 8192 ? 4 : 2; }

}  // namespace

void reduce_kmeans(const ppm_histogram& h, ppm_color_list& palette, int colours) {
    const ppm_histogram_cell* cells = h.colour_cells();
    std::vector<cell_point> points;
    for (std::uint32_t i = 0; i < ppm_histogram_cells; ++i) {
        const ppm_histogram_cell& c = cells[i];
        if (c.count == 0) continue;
        points.push_back({i, {static_cast<std::uint16_t>(rounded_mean(c.r, c.count)), static_cast<std::uint16_t>(rounded_mean(c.g, c.count)),
                              static_cast<std::uint16_t>(rounded_mean(c.b, c.count))}});
    }
    std::vector<std::uint32_t> owner(points.size());
    struct sums {
        std::uint64_t count, r, g, b;
    };
    std::vector<sums> total;
    const int rounds = rounds_for(colours);
    for (int round = 0; round < rounds; ++round) {
        std::sort(palette.begin(), palette.end(), [](const ppm_color& a, const ppm_color& b) {
            return ppm_key48(a) < ppm_key48(b);
        });
        const ppm_color_list before = palette;
        // Each cell of the histogram is one fine cell of the search: the coarse
        // lists alone serve.
        reduce_nearest nearest(palette, h.maxval, false);
        total.assign(palette.size(), sums{0, 0, 0, 0});
        for (std::size_t p = 0; p < points.size(); ++p) {
            const ppm_color& c = points[p].centroid;
            owner[p] = nearest.find_coarse(c.r, c.g, c.b);
            const ppm_histogram_cell& cell = cells[points[p].index];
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
                if (__builtin_mul_overflow(cells[points[p].index].count, reduce_distance(palette[owner[p]], c.r, c.g, c.b), &cost))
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
    // Entries that no cell chose in the last round stay: harmless, since the
    // final mapping may still pick them for a pixel whose cell went elsewhere.
    std::sort(palette.begin(), palette.end(), [](const ppm_color& a, const ppm_color& b) { return ppm_key48(a) < ppm_key48(b); });
}
