// Grey levels for a grey image: the level axis cut into intervals where the
// variance falls most, then rounds of one-dimensional k-means, whose cells
// are the runs of levels between the midpoints of neighbouring entries.
#include <algorithm>
#include <queue>

#include "imagelib/colors/ppm_reduce_internal.h"

namespace {

// Running sums over levels: weights, weight times level, weight times level
// squared (scaled weights, below 2^25 in all), and the exact counts and
// sums for the centroids.
struct level_sums {
    std::vector<std::uint64_t> w, w1, w2, count, sum;
    explicit level_sums(const ppm_histogram& h) {
        const std::size_t n = std::size_t{h.maxval} + 1;
        w.assign(n + 1, 0);
        w1 = w2 = count = sum = w;
        const std::uint64_t* counts = h.grey_counts();
        const int shift = reduce_weight_shift(h.pixels);
        for (std::size_t level = 0; level < n; ++level) {
            const std::uint64_t c = counts[level], weight = c == 0 ? 0 : reduce_weight(c, shift);
            w[level + 1] = w[level] + weight;
            w1[level + 1] = w1[level] + weight * level;
            w2[level + 1] = w2[level] + weight * level * level;
            count[level + 1] = count[level] + c;
            sum[level + 1] = sum[level] + c * level;
        }
    }
    // (sum of weight x level)^2 / weight over levels [a, b).
    std::uint64_t spread(std::size_t a, std::size_t b) const {
        const std::uint64_t weight = w[b] - w[a], s = w1[b] - w1[a];
        return weight == 0 ? 0 : reduce_mul_div(s, s, weight);
    }
    std::uint64_t variance(std::size_t a, std::size_t b) const { return w2[b] - w2[a] - spread(a, b); }
};

struct interval {
    std::size_t a, b;     // levels [a, b)
    std::size_t cut = 0;  // the best cut, when gain > 0
    std::uint64_t gain = 0;
};

// The cut of [a, b) that leaves the halves' variances least.
void find_cut(const level_sums& s, interval& x) {
    const std::uint64_t whole = s.spread(x.a, x.b);
    x.gain = 0;
    for (std::size_t m = x.a + 1; m < x.b; ++m) {
        if (s.w[m] == s.w[x.a] || s.w[m] == s.w[x.b]) continue;
        const std::uint64_t split = s.spread(x.a, m) + s.spread(m, x.b);
        if (split > whole && split - whole > x.gain) {
            x.gain = split - whole;
            x.cut = m;
        }
    }
}

// Cuts the level axis into at most `colours` intervals, each time cutting the
// interval whose cut gains most (the lower index first on a tie).
std::vector<interval> cut_levels(const level_sums& s, std::size_t n, int colours) {
    std::vector<interval> parts{{0, n}};
    find_cut(s, parts[0]);
    using ranked = std::pair<std::uint64_t, std::size_t>;
    auto lower = [](const ranked& a, const ranked& b) {
        return a.first < b.first || (a.first == b.first && a.second > b.second);
    };
    std::priority_queue<ranked, std::vector<ranked>, decltype(lower)> queue(lower);
    if (parts[0].gain > 0) queue.push({parts[0].gain, 0});
    while (parts.size() < static_cast<std::size_t>(colours) && !queue.empty()) {
        const std::size_t i = queue.top().second;
        queue.pop();
        interval second{parts[i].cut, parts[i].b};
        parts[i].b = parts[i].cut;
        parts.push_back(second);
        for (std::size_t j : {i, parts.size() - 1}) {
            find_cut(s, parts[j]);
            if (parts[j].gain > 0) queue.push({parts[j].gain, j});
        }
    }
    return parts;
}

// The rounded mean level of each interval that holds pixels, in order.
std::vector<std::uint64_t> interval_means(const level_sums& s, const std::vector<interval>& parts) {
    std::vector<std::uint64_t> levels;
    for (const interval& x : parts) {
        const std::uint64_t c = s.count[x.b] - s.count[x.a];
        if (c != 0) levels.push_back((s.sum[x.b] - s.sum[x.a] + c / 2) / c);
    }
    std::sort(levels.begin(), levels.end());
    return levels;
}

// k-means: entry i takes the levels nearer it than its neighbours (a level
// halfway goes to the lower entry), then moves to their mean.
void settle_levels(const level_sums& s, std::size_t n, std::vector<std::uint64_t>& levels) {
    for (int round = 0; round < 8; ++round) {
        bool moved = false;
        std::size_t from = 0;
        for (std::size_t i = 0; i < levels.size(); ++i) {
            const std::size_t to =
                i + 1 < levels.size() ? static_cast<std::size_t>((levels[i] + levels[i + 1]) / 2 + 1) : n;
            const std::uint64_t c = s.count[to] - s.count[from];
            if (c != 0) {
                const std::uint64_t mean = (s.sum[to] - s.sum[from] + c / 2) / c;
                moved = moved || mean != levels[i];
                levels[i] = mean;
            }
            from = std::max(from, to);
        }
        if (!moved) break;
        std::sort(levels.begin(), levels.end());
    }
}

}  // namespace

ppm_color_list reduce_grey_levels(const ppm_histogram& h, int colours) {
    const level_sums s(h);
    const std::size_t n = std::size_t{h.maxval} + 1;
    std::vector<std::uint64_t> levels = interval_means(s, cut_levels(s, n, colours));
    settle_levels(s, n, levels);
    ppm_color_list palette;
    for (std::uint64_t v : levels)
        palette.push_back(
            {static_cast<std::uint16_t>(v), static_cast<std::uint16_t>(v), static_cast<std::uint16_t>(v)});
    return palette;
}
