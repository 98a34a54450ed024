// The colormap for error diffusion, moved outwards at its edges. Each entry
// moves from the mean of its `neighbours` nearest entries by `percent` of its
// offset from it: the measured best over photographs at 16 to 256 colours
// (judged by the error left after a slight blur, which is what the eye sees
// of dithering).
#include <algorithm>
#include <iterator>

#include "imagelib/colors/ppm_reduce_internal.h"

namespace {
constexpr std::size_t neighbours = 4;
constexpr std::int64_t percent = 75;

// a / b rounded to nearest, halves away from zero; b > 0.
std::int64_t divide_rounded(std::int64_t a, std::int64_t b) { return a >= 0 ? (a + b / 2) / b : -((-a + b / 2) / b); }
}  // namespace

void reduce_sharpen(ppm_color_list& palette, unsigned maxval) {
    const std::size_t n = palette.size();
    if (n <= neighbours || n > reduce_sharpen_limit) return;
    ppm_color_list moved = palette;
    // The entries in order of red: an entry's nearest lie close to it in
    // this order, and a search outwards from it ends where the red distance
    // alone exceeds the farthest of the nearest found so far.
    std::vector<std::uint32_t> by_red(n);
    for (std::uint32_t j = 0; j < n; ++j) by_red[j] = j;
    std::stable_sort(by_red.begin(), by_red.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return palette[a].r < palette[b].r; });
    for (std::size_t rank = 0; rank < n; ++rank) {
        const std::size_t i = by_red[rank];
        const ppm_color& e = palette[i];
        // The least neighbours + 1 keys, ascending, a neighbour being one
        // key, distance then position (below 2^34 and 2^16), so that ties go
        // to the lower position. The entry itself (distance 0, or a
        // duplicate of it) is among them.
        std::uint64_t least[neighbours + 1];
        std::fill(std::begin(least), std::end(least), ~std::uint64_t{0});
        auto offer = [&](std::size_t j) {
            std::uint64_t key = reduce_distance(palette[j], e.r, e.g, e.b) << 16 | j;
            if (key >= least[neighbours]) return;
            for (std::size_t t = 0; t <= neighbours; ++t)
                if (key < least[t]) std::swap(key, least[t]);
        };
        // Outwards both ways, the nearer in red first, while an entry could
        // still come closer than the farthest kept (a tie on distance could
        // still win on position, so equal distances go on).
        std::size_t down = rank, up = rank + 1;
        auto red_gap = [&](std::size_t at) {
            const std::int64_t d = std::int64_t{palette[by_red[at]].r} - e.r;
            return static_cast<std::uint64_t>(d * d);
        };
        for (;;) {
            const bool can_down = down > 0, can_up = up < n;
            if (!can_down && !can_up) break;
            const bool take_down = can_down && (!can_up || red_gap(down - 1) <= red_gap(up));
            const std::size_t at = take_down ? down - 1 : up;
            if (red_gap(at) > least[neighbours] >> 16) break;
            offer(by_red[at]);
            if (take_down)
                --down;
            else
                ++up;
        }
        offer(i);
        std::int64_t sum[3] = {0, 0, 0};
        std::size_t taken = 0;
        for (std::size_t t = 0; t <= neighbours && taken < neighbours; ++t) {
            const std::size_t j = static_cast<std::size_t>(least[t] & 0xFFFF);
            if (j == i) continue;
            const ppm_color& f = palette[j];
            sum[0] += f.r;
            sum[1] += f.g;
            sum[2] += f.b;
            ++taken;
        }
        const std::int64_t own[3] = {e.r, e.g, e.b};
        std::uint16_t* out[3] = {&moved[i].r, &moved[i].g, &moved[i].b};
        const std::int64_t k = static_cast<std::int64_t>(neighbours);
        for (int c = 0; c < 3; ++c) {
            const std::int64_t shift = divide_rounded((own[c] * k - sum[c]) * percent, 100 * k);
            *out[c] = static_cast<std::uint16_t>(std::clamp<std::int64_t>(own[c] + shift, 0, maxval));
        }
    }
    palette = std::move(moved);
}
