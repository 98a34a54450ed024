// Pixel rows: a colormapped colour image's rows are its pixels' positions,
// already in the dump's form; any other raster is walked in spans, each
// converted by the plan's converter straight into the output buffer.
#include <utility>

#include "xwd/xwd.h"

void xwd_write_rows(pm_out& out, xwd_plan& plan) {
    const std::uint64_t line = plan.header.bytes_per_line;
    if (plan.palette) {
        pm_writebytes(out, plan.palette->positions, static_cast<std::size_t>(line * plan.header.pixmap_height));
        return;
    }
    const std::uint64_t width = plan.header.pixmap_width;
    pnm_cursor rows = pnm_cursor_open(*plan.image, std::move(plan.row_buffer));
    pnm_each_span(rows, [&](const std::uint8_t* span, std::size_t pixels, std::uint64_t, std::uint64_t x) {
        // Spans start every pnm_span_pixels pixels; a row's last takes what is left of it.
        const std::size_t n = static_cast<std::size_t>(x + pixels == width ? line - x / pnm_span_pixels * plan.span_bytes
                                                                            : plan.span_bytes);
        plan.convert(span, pixels, pm_space(out, n), plan);
        pm_commit(out, n);
        return true;
    });
}
