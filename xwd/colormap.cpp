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

xwd_color gray_entry(std::uint32_t i, std::uint16_t value) {
    return {i, value, value, value, xwd_do_red_green_blue, 0};
}

}  // namespace

void xwd_write_colormap(pm_out& out, const xwd_format& format, unsigned maxval, const colorhist_vector* colors) {
    if (format.mode == visual_mode::direct_color) return;
    const std::uint64_t k = format.ncolors;
    if (format.source == xwd_source::colour && colors != nullptr) {
        for (std::uint32_t i = 0; i < k; ++i) {
            const ppm_color& c = (*colors)[i];
            auto scale = [maxval](std::uint64_t v) {
                return static_cast<std::uint16_t>(maxval == 65535 ? v : v * 65535 / maxval);
            };
            write_entry(out, {i, scale(c.r), scale(c.g), scale(c.b), xwd_do_red_green_blue, 0});
        }
        return;
    }
    for (std::uint32_t i = 0; i < k; ++i) {
        // Bilevel maps run from white down to black; grey ramps the other way.
        std::uint64_t level = format.source == xwd_source::bilevel ? k - 1 - i : i;
        write_entry(out, gray_entry(i, static_cast<std::uint16_t>(level * 65535 / (k - 1))));
    }
}
