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
    // A neighbour as one key, distance then position (below 2^34 and
    // 2^16): the least keys are the nearest entries, ties to the lower
    // position.
    std::vector<std::uint64_t> keys(n);
    for (std::size_t i = 0; i < n; ++i) {
        const ppm_color& e = palette[i];
        for (std::size_t j = 0; j < n; ++j) keys[j] = reduce_distance(palette[j], e.r, e.g, e.b) << 16 | j;
        // The least neighbours + 1 keys, ascending: the entry itself
        // (distance 0, or a duplicate of it) is among them.
        std::uint64_t least[neighbours + 1];
        std::fill(std::begin(least), std::end(least), ~std::uint64_t{0});
        for (std::size_t j = 0; j < n; ++j) {
            std::uint64_t key = keys[j];
            if (key >= least[neighbours]) continue;
            for (std::size_t t = 0; t <= neighbours; ++t)
                if (key < least[t]) std::swap(key, least[t]);
        }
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
