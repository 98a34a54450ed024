// Pixel rows: the raster is walked in spans, each converted by the plan's
// converter straight into the output buffer.
#include "xwd/xwd.h"

void xwd_write_rows(pm_out& out, xwd_plan& plan, const pnm_image& image) {
    const std::uint64_t bits_per_pixel = plan.header.bits_per_pixel;
    pnm_each_span(plan.rows, [&](const std::uint8_t* span, std::size_t pixels, std::uint64_t y, std::uint64_t x) {
        const std::size_t n = static_cast<std::size_t>((pixels * bits_per_pixel + 7) / 8);
        std::uint8_t* dest = pm_space(out, n);
        // A colour missing from the table is never written: the check ends
        // the run before the span is committed.
        if (plan.convert(span, pixels, dest, plan)) xwd_check_colours(plan, image, span, dest, pixels, y, x);
        pm_commit(out, n);
        return true;
    });
}
