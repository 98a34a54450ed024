// The colour entries after the header, made as they are written: a grey
// ramp, the bilevel pair or the palette's colours, in runs as long as the
// output buffer takes.
#include <algorithm>

#include "xwd/xwd.h"

namespace {

// Entry i of the plan's colormap, at p.
void put_entry(std::uint8_t* p, const xwd_plan& plan, std::uint32_t i) {
    const std::uint32_t k = plan.header.ncolors;
    std::uint32_t r, g, b;
    if (plan.map == xwd_map::image_colours) {
        // Components scaled from 0..maxval to 0..65535, rounded down; the
        // product fits 32 bits, as maxval is at most 65535.
        const ppm_color& c = plan.palette->colours()[i];
        const std::uint32_t maxval = plan.maxval;
        auto scale = [maxval](std::uint32_t v) { return maxval == 65535 ? v : v * 65535u / maxval; };
        r = scale(c.r);
        g = scale(c.g);
        b = scale(c.b);
    } else {
        // Bilevel maps run from white down to black; grey ramps the other way.
        const std::uint64_t step = plan.map == xwd_map::white_black ? k - 1 - i : i;
        r = g = b = static_cast<std::uint32_t>(step * 65535u / (k - 1));
    }
    pm_store_big32(p, i);
    pm_store_big16(p + 4, r);
    pm_store_big16(p + 6, g);
    pm_store_big16(p + 8, b);
    p[10] = xwd_do_red_green_blue;
    p[11] = 0;
}

}  // namespace

void xwd_write_colormap(pm_out& out, const xwd_plan& plan) {
    constexpr std::uint32_t run = 4096;
    static_assert(run * xwd_color_bytes <= pm_out_buffer_size, "a run of entries fits the output buffer");
    const std::uint32_t k = plan.map == xwd_map::none ? 0 : plan.header.ncolors;
    for (std::uint32_t first = 0; first < k; first += run) {
        const std::uint32_t n = std::min(run, k - first);
        std::uint8_t* p = pm_space(out, std::size_t{n} * xwd_color_bytes);
        for (std::uint32_t i = 0; i < n; ++i) put_entry(p + std::size_t{i} * xwd_color_bytes, plan, first + i);
        pm_commit(out, std::size_t{n} * xwd_color_bytes);
    }
}
