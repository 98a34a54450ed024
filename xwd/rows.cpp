// Pixel rows: a colormapped colour image's rows are its pixels' positions,
// already in the dump's form, or, where they were not recorded, its pixels
// looked up among its colours as the raster is read again; any other raster
// is walked in spans, each converted by the plan's converter straight into
// the output buffer.
#include <string>
#include <utility>

#include "imagelib/system/pm_bytes.h"
#include "xwd/xwd.h"

namespace {

// The positions of the `pixels` pixels at `span` (8- or 16-bit samples), in
// `bytes` bytes each (most significant first), found in the plan's table. A
// colour not there was not in the raster when the colours were counted.
void look_up_span(const xwd_plan& plan, const std::uint8_t* span, std::size_t pixels, std::uint64_t row,
                  std::uint64_t column, std::uint8_t* dest) {
    const pnm_image& image = *plan.image;
    const bool wide = image.form == pnm_sample_form::rgb16;
    const unsigned bytes = plan.palette->position_bytes;
    std::uint64_t last_key = ~std::uint64_t{0};
    std::uint32_t position = 0;
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* px = span + (wide ? 6 : 3) * i;
        const ppm_color c = wide ? ppm_color{static_cast<std::uint16_t>(pm_load_big16(px)),
                                             static_cast<std::uint16_t>(pm_load_big16(px + 2)),
                                             static_cast<std::uint16_t>(pm_load_big16(px + 4))}
                                 : ppm_color{px[0], px[1], px[2]};
        const std::uint64_t key = ppm_key48(c);
        if (key != last_key) {
            position = ppm_lookupcolor(plan.lookup, c);
            if (position == ppm_not_found)
                pm_fail(pm_text::changed_colour, image.name.c_str(), static_cast<unsigned long long>(row + 1),
                        static_cast<unsigned long long>(column + i + 1));
            last_key = key;
        }
        if (bytes == 1) {
            dest[i] = static_cast<std::uint8_t>(position);
        } else {
            pm_store_big16(dest + 2 * i, position);
        }
    }
}

}  // namespace

void xwd_write_rows(pm_out& out, xwd_plan& plan) {
    const std::uint64_t line = plan.header.bytes_per_line;
    if (plan.palette && plan.palette->positions != nullptr) {
        pm_writebytes(out, plan.palette->positions, static_cast<std::size_t>(line * plan.header.pixmap_height));
        return;
    }
    if (plan.palette) {
        const unsigned bytes = plan.palette->position_bytes;
        pnm_cursor rows = pnm_cursor_open(*plan.image, std::move(plan.row_buffer));
        pnm_each_span(rows, [&](const std::uint8_t* span, std::size_t pixels, std::uint64_t y, std::uint64_t x) {
            look_up_span(plan, span, pixels, y, x, pm_space(out, pixels * bytes));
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
