#include "xwd/xwd.h"

namespace {

void write_entry(pm_out& out, const xwd_color& c) {
    pm_writebiglong(out, c.pixel);
    pm_writebigshort(out, c.red);
    pm_writebigshort(out, c.green);
    pm_writebigshort(out, c.blue);
    pm_putc(out, c.flags);
    pm_putc(out, c.pad);
}

xwd_color grey_entry(std::uint32_t i, std::uint16_t value) {
    return {i, value, value, value, xwd_do_red_green_blue, 0};
}

}  // namespace

void xwd_write_colormap(pm_out& out, const xwd_plan& plan) {
    const std::uint32_t k = plan.header.ncolors;
    switch (plan.map) {
        case xwd_map::none: return;
        case xwd_map::image_colours: {
            const unsigned maxval = plan.maxval;
            auto scale = [maxval](std::uint64_t v) {
                return static_cast<std::uint16_t>(maxval == 65535 ? v : v * 65535 / maxval);
            };
            for (std::uint32_t i = 0; i < k; ++i) {
                const ppm_color& c = (*plan.colors)[i];
                write_entry(out, {i, scale(c.r), scale(c.g), scale(c.b), xwd_do_red_green_blue, 0});
            }
            return;
        }
        case xwd_map::grey_ramp:
        case xwd_map::white_black:
            for (std::uint32_t i = 0; i < k; ++i) {
                // Bilevel maps run from white down to black; grey ramps the other way.
                const std::uint64_t level = plan.map == xwd_map::white_black ? k - 1 - i : i;
                write_entry(out, grey_entry(i, static_cast<std::uint16_t>(level * 65535 / (k - 1))));
            }
            return;
    }
}
