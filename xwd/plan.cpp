// The dump's plan: its layout, every header field, its colour entries and its
// row converter, worked out once from the image and the options.

#include "imagelib/system/pm.h"
#include "xwd/xwd.h"

namespace {

// The layout without the width check.
xwd_format layout(visual_mode mode, pnm_family family, int depth_n, std::uint64_t width) {
    for (const xwd_layout_rule& r : xwd_layouts) {
        if (r.mode != mode || r.family != family || depth_n < r.depth_from || depth_n > r.depth_to) continue;
        const std::uint32_t n = static_cast<std::uint32_t>(depth_n);
        auto apply = [](std::uint32_t v, std::uint32_t of_n) { return v == xwd_n ? of_n : v; };
        // width < 2^31, so the product cannot overflow 64 bits.
        const std::uint64_t line = (width * r.bits_per_pixel + 7) / 8;
        return {.mode = mode,
                .map = r.map,
                .pixmap_depth = apply(r.pixmap_depth, n),
                .bits_per_pixel = r.bits_per_pixel,
                .bytes_per_line = line > UINT32_MAX ? 0 : static_cast<std::uint32_t>(line),
                .colormap_entries = apply(r.colormap_entries, std::uint32_t{1} << n),
                .ncolors = r.ncolors == xwd_counted ? 0 : apply(r.ncolors, std::uint32_t{1} << n),
                .sample_limit = apply(r.sample_limit, pm_bitstomaxval(depth_n))};
    }
    pm_cannot_happen("no dump layout for this visual, image and depth");
}

// A row of `width` pixels in `format`, which does not fit the 32-bit field.
[[noreturn]] void refuse_width(const xwd_format& format, pnm_family family, int depth_n, std::uint64_t width,
                               const char* name, bool too_many_colours) {
    const auto w = static_cast<unsigned long long>(width);
    const auto line = static_cast<unsigned long long>((width * format.bits_per_pixel + 7) / 8);
    // DirectColor for want of colormap entries: a colormap of the deepest
    // kind may still fit the row.
    if (too_many_colours && layout(visual_mode::pseudo_color, family, 16, width).bytes_per_line != 0) {
        if (depth_n < 16)
            pm_fail(pm_text::too_wide_direct_deeper, name, w, line,
                    static_cast<unsigned long>(std::uint32_t{1} << depth_n));
        pm_fail(pm_text::too_wide_direct, name, w, line);
    }
    pm_fail(pm_text::too_wide, name, w, line);
}

}  // namespace

xwd_format xwd_choose_format(visual_mode mode, pnm_family family, int depth_n, std::uint64_t width, const char* name,
                             bool too_many_colours) {
    const xwd_format f = layout(mode, family, depth_n, width);
    if (f.bytes_per_line == 0) refuse_width(f, family, depth_n, width, name, too_many_colours);
    return f;
}

namespace {

// Every header field of a dump of `image` in `format` with `ncolors` colours
// and a window name of `name_bytes` bytes (its zero byte not counted).
xwd_header header_for(const xwd_format& format, const pnm_image& image, std::uint32_t ncolors, std::size_t name_bytes) {
    const bool direct = format.mode == visual_mode::direct_color;
    const std::uint32_t width = image.width;
    const std::uint32_t height = image.height;
    return {
        .header_size = xwd_header_bytes + static_cast<std::uint32_t>(name_bytes) + 1,
        .file_version = xwd_file_version,
        .pixmap_format = xwd_zpixmap,
        .pixmap_depth = format.pixmap_depth,
        .pixmap_width = width,
        .pixmap_height = height,
        .xoffset = 0,
        .byte_order = xwd_msb_first,
        // Colormapped pixels are packed a byte at a time; DirectColor words
        // are 32-bit units.
        .bitmap_unit = direct ? 32u : 8u,
        .bitmap_bit_order = xwd_msb_first,
        .bitmap_pad = direct ? 32u : 8u,
        .bits_per_pixel = format.bits_per_pixel,
        .bytes_per_line = format.bytes_per_line,
        .visual_class = static_cast<std::uint32_t>(format.mode),
        .red_mask = direct ? 0xFF0000u : 0,
        .green_mask = direct ? 0x00FF00u : 0,
        .blue_mask = direct ? 0x0000FFu : 0,
        .bits_per_rgb = format.pixmap_depth,
        .colormap_entries = format.colormap_entries,
        .ncolors = ncolors,
        .window_width = width,
        .window_height = height,
        .window_x = 0,
        .window_y = 0,
        .window_bdrwidth = 0,
    };
}

}  // namespace

xwd_plan xwd_plan_dump(const xwd_format& format, const pnm_image& image, std::optional<ppm_palette> palette,
                       const std::string& window_name) {
    // A colour image is either DirectColor or mapped through its own colours.
    if ((format.map == xwd_map::image_colours) != palette.has_value())
        pm_cannot_happen("a colour image is colormapped with its palette, and nothing else has one");
    if (window_name.size() > UINT32_MAX - xwd_header_bytes - 1) pm_fail(pm_text::window_name_too_long);

    const std::uint32_t ncolors = palette ? static_cast<std::uint32_t>(palette->colours().size()) : format.ncolors;
    xwd_plan plan;
    plan.header = header_for(format, image, ncolors, window_name.size());
    plan.window_name = window_name;
    plan.map = format.map;
    plan.maxval = image.maxval;
    plan.span_bytes = pnm_span_pixels * format.bits_per_pixel / 8;
    plan.palette = std::move(palette);
    if (!plan.palette) xwd_pick_converter(plan, image, format.sample_limit);
    if (!plan.palette || plan.palette->positions() == nullptr) {
        plan.image = &image;
        plan.row_buffer = pnm_cursor_buffer(image);
    }
    return plan;
}
