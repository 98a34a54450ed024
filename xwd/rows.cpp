// Pixel rows: a colormapped colour image's rows are its pixels' positions,
// already in the dump's form, or, where they were not recorded, its pixels
// looked up among its colours as the raster is read again; any other raster
// is walked in spans, each converted by the plan's converter straight into
// the output buffer.
#include <string>
#include <utility>

#include "xwd/xwd.h"

void xwd_write_rows(pm_out& out, xwd_plan& plan) {
    const std::uint64_t line = plan.header.bytes_per_line;
    if (plan.palette && plan.palette->positions() != nullptr) {
        pm_writebytes(out, plan.palette->positions(), static_cast<std::size_t>(line * plan.header.pixmap_height));
        return;
    }
    if (plan.palette) {
        // A colour not among the palette's was not in the raster when the
        // colours were counted.
        const pnm_image& image = *plan.image;
        const bool wide = image.form == pnm_sample_form::rgb16;
        const unsigned bytes = plan.palette->position_bytes();
        pnm_cursor rows = pnm_cursor_open(image, std::move(plan.row_buffer));
        pnm_each_span(rows, [&](const std::uint8_t* span, std::size_t pixels, std::uint64_t y, std::uint64_t x) {
            const std::size_t found = plan.palette->look_up(span, pixels, wide, pm_space(out, pixels * bytes));
            if (found != pixels)
                pm_fail(pm_text::changed_colour, image.name.c_str(), static_cast<unsigned long long>(y + 1),
                        static_cast<unsigned long long>(x + found + 1));
            pm_commit(out, pixels * bytes);
            return true;
        });
        return;
    }
    const std::uint64_t width = plan.header.pixmap_width;
    pnm_cursor rows = pnm_cursor_open(*plan.image, std::move(plan.row_buffer));
    pnm_each_span(rows, [&](const std::uint8_t* span, std::size_t pixels, std::uint64_t, std::uint64_t x) {
        // Spans start every pnm_span_pixels pixels; a row's last takes what is left of it.
        const std::size_t n = static_cast<std::size_t>(
            x + pixels == width ? line - x / pnm_span_pixels * plan.span_bytes : plan.span_bytes);
        plan.convert(span, pixels, pm_space(out, n), plan);
        pm_commit(out, n);
        return true;
    });
}
