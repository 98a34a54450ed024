// The first colormap: boxes of the colour cube cut where the variance falls
// most. The histogram's cells are summed into a coarser grid of moments (32
// levels an axis, in an 8-bit scale), whose running sums give any box's
// weight, sums and sum of squares in eight look-ups.
#include <algorithm>
#include <queue>
#include <span>

#include "imagelib/colors/ppm_reduce_internal.h"
#include "imagelib/system/pm.h"

namespace {

constexpr int side = 33;  // 32 levels an axis and a zero border

struct moments {
    std::uint64_t w = 0, r = 0, g = 0, b = 0, m2 = 0;

    moments& operator+=(const moments& o) {
        w += o.w, r += o.r, g += o.g, b += o.b, m2 += o.m2;
        return *this;
    }
    moments& operator-=(const moments& o) {
        w -= o.w, r -= o.r, g -= o.g, b -= o.b, m2 -= o.m2;
        return *this;
    }
};
inline moments operator+(moments a, const moments& b) { return a += b; }
inline moments operator-(moments a, const moments& b) { return a -= b; }

inline std::size_t at(int r, int g, int b) { return (static_cast<std::size_t>(r) * side + g) * side + b; }

struct box {
    int r0, r1, g0, g1, b0, b1;  // lower bounds exclusive, upper inclusive
};

// The running sums, a cell's five together (one cache line or two: the
// histogram's cells land all over the grid), in one block of huge pages.
struct grid {
    static constexpr std::size_t cells = std::size_t{side} * side * side;
    pm_block block;
    moments* m;
    grid() {
        if (!pm_block_dense(block, cells * sizeof(moments)))
            pm_fail_memory(nullptr, "the colour cuts need", cells * sizeof(moments));
        m = pm_block_array<moments>(block);
    }
    // A box's moments by inclusion and exclusion over the running sums;
    // modular arithmetic makes the unsigned intermediates' wrap harmless.
    moments of(const box& x) const {
        return m[at(x.r1, x.g1, x.b1)] - m[at(x.r1, x.g1, x.b0)] - m[at(x.r1, x.g0, x.b1)] + m[at(x.r1, x.g0, x.b0)] -
               m[at(x.r0, x.g1, x.b1)] + m[at(x.r0, x.g1, x.b0)] + m[at(x.r0, x.g0, x.b1)] - m[at(x.r0, x.g0, x.b0)];
    }
};

// (r^2 + g^2 + b^2) / w in 1/2^20 steps, each term below 2^41.
std::uint64_t spread(const moments& m) {
    if (m.w == 0) return 0;
    std::uint64_t s = 0;
    for (std::uint64_t x : {m.r, m.g, m.b}) s += ((x << 20) / m.w * x) >> 20;
    return s;
}

std::uint64_t variance(const moments& m) {
    const std::uint64_t s = spread(m);
    return m.m2 > s ? m.m2 - s : 0;
}

// The levels the grid spans, lo to lo + span: the whole range, or for
// samples deeper than 8 bits whose cells lie in less than half of it, their
// own levels, so that 12-bit samples at maxval 65535 are cut as finely as
// at maxval 4095.
struct cut_span {
    std::uint64_t lo, span;
};

cut_span span_of(const ppm_histogram& h) {
    if (h.maxval <= 255 || h.occupied == 0) return {0, h.maxval};
    std::uint64_t least = h.maxval, most = 0;
    for (const ppm_histogram_cell& c : std::span(h.colour_cells(), h.occupied))
        for (std::uint64_t sum : {c.r, c.g, c.b}) {
            const std::uint64_t mean = (sum + c.count / 2) / c.count;
            least = std::min(least, mean);
            most = std::max(most, mean);
        }
    if (most - least < (std::uint64_t{h.maxval} + 1) / 2) return {least, most - least};
    return {0, h.maxval};
}

void fill(const ppm_histogram& h, const cut_span& range, grid& g) {
    const ppm_histogram_cell* cells = h.colour_cells();
    const int shift = reduce_weight_shift(h.pixels);
    const std::uint64_t lo = range.lo, span = range.span;
    std::vector<std::uint8_t> coordinate(std::size_t{h.maxval} + 1);
    for (std::uint64_t level = 0; level <= h.maxval; ++level)
        coordinate[level] = static_cast<std::uint8_t>(reduce_coordinate(
            static_cast<unsigned>(std::clamp(level, lo, lo + span) - lo), static_cast<unsigned>(span), side - 1));
    for (std::size_t n = 0; n < h.occupied; ++n) {
        const ppm_histogram_cell& c = cells[n];
        const std::uint64_t w = reduce_weight(c.count, shift);
        auto mean = [&](std::uint64_t sum) { return (sum + c.count / 2) / c.count; };
        auto scale = [&](std::uint64_t level) {
            return span == 255 ? level - lo : span == 0 ? 0 : ((level - lo) * 255 + span / 2) / span;
        };
        const std::uint64_t lr = mean(c.r), lg = mean(c.g), lb = mean(c.b);
        const std::uint64_t mr = scale(lr), mg = scale(lg), mb = scale(lb);
        // The centroid lies inside the histogram's cell, so inside the same
        // coarser cell of this grid when it spans the whole range.
        g.m[at(coordinate[lr] + 1, coordinate[lg] + 1, coordinate[lb] + 1)] +=
            moments{w, w * mr, w * mg, w * mb, w * (mr * mr + mg * mg + mb * mb)};
    }
    // Running sums over every box from the origin, in one pass (the grid is
    // larger than the second-level cache): the sum within this red plane so
    // far, `plane`, added to the one below it, which the pass has just
    // written.
    for (int r = 1; r < side; ++r) {
        moments plane[side] = {};
        for (int gg = 1; gg < side; ++gg) {
            moments* out = g.m + at(r, gg, 0);
            const moments* below = g.m + at(r - 1, gg, 0);
            moments line;
            for (int b = 1; b < side; ++b) {
                line += out[b];
                plane[b] += line;
                out[b] = below[b] + plane[b];
            }
        }
    }
}

// The cut of `x` that leaves the two halves' spreads largest (so their
// variances smallest): false when no cut leaves both halves weighted.
bool best_cut(const grid& g, const box& x, box& first, box& second) {
    const moments whole = g.of(x);
    std::uint64_t best = 0;
    bool found = false;
    for (int axis = 0; axis < 3; ++axis) {
        const int lo = axis == 0 ? x.r0 : axis == 1 ? x.g0 : x.b0;
        const int hi = axis == 0 ? x.r1 : axis == 1 ? x.g1 : x.b1;
        for (int cut = lo + 1; cut < hi; ++cut) {
            box a = x;
            (axis == 0 ? a.r1 : axis == 1 ? a.g1 : a.b1) = cut;
            const moments m = g.of(a);
            if (m.w == 0 || m.w == whole.w) continue;
            const moments rest{whole.w - m.w, whole.r - m.r, whole.g - m.g, whole.b - m.b, 0};
            const std::uint64_t score = spread(m) + spread(rest);
            if (!found || score > best) {
                best = score;
                found = true;
                first = a;
                second = x;
                (axis == 0 ? second.r0 : axis == 1 ? second.g0 : second.b0) = cut;
            }
        }
    }
    return found;
}

}  // namespace

ppm_color_list reduce_wu_cuts(const ppm_histogram& h, int colours) {
    grid g;
    const cut_span range = span_of(h);
    fill(h, range, g);
    std::vector<box> boxes{{0, side - 1, 0, side - 1, 0, side - 1}};
    // The box of the largest variance first; the earlier box on a tie.
    using ranked = std::pair<std::uint64_t, std::size_t>;
    auto lower = [](const ranked& a, const ranked& b) {
        return a.first < b.first || (a.first == b.first && a.second > b.second);
    };
    std::priority_queue<ranked, std::vector<ranked>, decltype(lower)> queue(lower);
    queue.push({variance(g.of(boxes[0])), 0});
    while (boxes.size() < static_cast<std::size_t>(colours) && !queue.empty()) {
        const std::size_t i = queue.top().second;
        queue.pop();
        box first{}, second{};
        if (!best_cut(g, boxes[i], first, second)) continue;
        boxes[i] = first;
        boxes.push_back(second);
        for (std::size_t j : {i, boxes.size() - 1}) {
            const std::uint64_t v = variance(g.of(boxes[j]));
            if (v > 0) queue.push({v, j});
        }
    }
    ppm_color_list palette;
    for (const box& x : boxes) {
        const moments m = g.of(x);
        if (m.w == 0) continue;
        auto level = [&](std::uint64_t sum) {
            return static_cast<std::uint16_t>(
                range.lo + std::min<std::uint64_t>(range.span, (sum * range.span + m.w * 255 / 2) / (m.w * 255)));
        };
        palette.push_back({level(m.r), level(m.g), level(m.b)});
    }
    return palette;
}

std::uint64_t reduce_mul_div(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    const std::uint64_t a0 = a & 0xFFFFFFFF, a1 = a >> 32, b0 = b & 0xFFFFFFFF, b1 = b >> 32;
    const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const std::uint64_t middle = (p00 >> 32) + (p01 & 0xFFFFFFFF) + (p10 & 0xFFFFFFFF);
    std::uint64_t rem = p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32);  // the high half, below c
    const std::uint64_t lo = (middle << 32) | (p00 & 0xFFFFFFFF);
    std::uint64_t q = 0;
    for (int bit = 63; bit >= 0; --bit) {
        const bool carry = rem >> 63;
        rem = rem << 1 | (lo >> bit & 1);
        q <<= 1;
        if (carry || rem >= c) {
            rem -= c;
            q |= 1;
        }
    }
    return q;
}
