// Pixel rows: the raster is walked in spans, each converted by the plan's
// converter straight into the output buffer.
#include "xwd/xwd.h"

void xwd_write_rows(pm_out& out, const xwd_plan& plan, const pnm_image& image) {
    const std::uint64_t bits_per_pixel = plan.header.bits_per_pixel;
    pnm_each_span(image, [&](const std::uint8_t* span, std::size_t pixels) {
        const std::size_t n = static_cast<std::size_t>((pixels * bits_per_pixel + 7) / 8);
        plan.convert(span, pixels, pm_space(out, n), plan);
        pm_commit(out, n);
        return true;
    });
}
