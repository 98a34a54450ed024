// The dump's plan: its pixel format, every header field, its colormap and its
// row converter, worked out once from the image and the options.
#include <stdexcept>

#include "imagelib/system/pm.h"
#include "xwd/xwd.h"

namespace {

// The format, without the width check.
xwd_format layout(visual_mode mode, pnm_family family, int depth_n, std::uint64_t width, std::uint32_t colour_count) {
    xwd_format f{};
    f.mode = mode;
    const bool bilevel = family == pnm_family::bilevel;
    const std::uint32_t entries = std::uint32_t{1} << depth_n;
    switch (mode) {
        case visual_mode::direct_color:
            f.pixmap_depth = 24;
            f.bits_per_pixel = 32;
            f.colormap_entries = 256;
            f.ncolors = 0;
            f.sample_limit = 255;
            break;
        case visual_mode::static_gray:
            if (bilevel) {
                f.pixmap_depth = 1;
                f.bits_per_pixel = 1;
                f.colormap_entries = 2;
                f.ncolors = 2;
                f.sample_limit = 1;
            } else {
                f.pixmap_depth = static_cast<std::uint32_t>(depth_n);
                f.bits_per_pixel = xwd_grey_slot_bits[depth_n];
                f.colormap_entries = entries;
                f.ncolors = entries;
                f.sample_limit = pm_bitstomaxval(depth_n);
            }
            break;
        case visual_mode::pseudo_color:
            if (bilevel) {
                // white and black as in the bilevel StaticGray map, a byte each
                f.pixmap_depth = 8;
                f.bits_per_pixel = 8;
                f.colormap_entries = 256;
                f.ncolors = 2;
                f.sample_limit = 1;
                break;
            }
            f.pixmap_depth = static_cast<std::uint32_t>(depth_n);
            f.bits_per_pixel = xwd_index_slot_bits[depth_n];
            f.colormap_entries = entries;
            f.ncolors = family == pnm_family::grey ? entries : colour_count;
            f.sample_limit = pm_bitstomaxval(depth_n);
            break;
    }
    // width < 2^31, so the product cannot overflow 64 bits.
    f.bytes_per_line = (width * f.bits_per_pixel + 7) / 8;
    return f;
}

bool fits(const xwd_format& f) { return f.bytes_per_line <= UINT32_MAX; }

}  // namespace

xwd_format xwd_choose_format(visual_mode mode, pnm_family family, int depth_n, std::uint64_t width,
                             std::uint32_t colour_count, const char* name, bool too_many_colours) {
    const xwd_format f = layout(mode, family, depth_n, width, colour_count);
    if (fits(f)) return f;
    const auto w = static_cast<unsigned long long>(width);
    const auto line = static_cast<unsigned long long>(f.bytes_per_line);
    // DirectColor for want of colormap entries: a colormap of the deepest
    // kind may still fit the row.
    if (too_many_colours && fits(layout(visual_mode::pseudo_color, family, 16, width, 0))) {
        if (depth_n < 16)
            pm_error(pm_failure::beyond_limit, "%s: the image is too wide for a DirectColor dump: a row of %llu pixels takes %llu bytes, more "
                     "than the 32-bit bytes_per_line field holds; PseudoColor would fit, but the image has more "
                     "than %lu colours: -pseudodepth 16 allows up to 65536",
                     name, w, line, static_cast<unsigned long>(std::uint32_t{1} << depth_n));
        pm_error(pm_failure::beyond_limit, "%s: the image is too wide for a DirectColor dump: a row of %llu pixels takes %llu bytes, more than "
                 "the 32-bit bytes_per_line field holds; PseudoColor would fit, but the image has more than 65536 "
                 "colours",
                 name, w, line);
    }
    pm_error(pm_failure::beyond_limit, "%s: the image is too wide for this dump: a row of %llu pixels takes %llu bytes, more than the "
             "32-bit bytes_per_line field holds",
             name, w, line);
}

xwd_plan xwd_plan_dump(visual_mode mode, const pnm_image& image, int depth_n, const xwd_palette* palette,
                       const std::string& window_name, bool too_many_colours) {
    // A colour image is either DirectColor or mapped through its own colours.
    const bool colour = image.family == pnm_family::colour;
    if (colour && mode != visual_mode::direct_color && palette == nullptr)
        throw std::logic_error("a colormapped colour image needs its palette");
    if (palette != nullptr && (!colour || mode != visual_mode::pseudo_color))
        throw std::logic_error("only a PseudoColor colour image has a palette");

    const std::uint32_t colour_count = palette ? static_cast<std::uint32_t>(palette->colors.size()) : 0;
    const xwd_format f = xwd_choose_format(mode, image.family, depth_n, static_cast<std::uint64_t>(image.width),
                                           colour_count, window_name.c_str(), too_many_colours);
    if (window_name.size() > UINT32_MAX - xwd_header_bytes - 1) pm_error(pm_failure::beyond_limit, "the window name is too long");

    xwd_plan plan;
    const bool direct = mode == visual_mode::direct_color;
    const std::uint32_t width = static_cast<std::uint32_t>(image.width);
    const std::uint32_t height = static_cast<std::uint32_t>(image.height);
    xwd_header& h = plan.header;
    h.header_size = xwd_header_bytes + static_cast<std::uint32_t>(window_name.size()) + 1;
    h.file_version = xwd_file_version;
    h.pixmap_format = xwd_zpixmap;
    h.pixmap_depth = f.pixmap_depth;
    h.pixmap_width = width;
    h.pixmap_height = height;
    h.xoffset = 0;
    h.byte_order = xwd_msb_first;
    // Colormapped pixels are packed a byte at a time; DirectColor words are
    // 32-bit units.
    h.bitmap_unit = direct ? 32 : 8;
    h.bitmap_bit_order = xwd_msb_first;
    h.bitmap_pad = direct ? 32 : 8;
    h.bits_per_pixel = f.bits_per_pixel;
    h.bytes_per_line = static_cast<std::uint32_t>(f.bytes_per_line);
    h.visual_class = static_cast<std::uint32_t>(mode);
    h.red_mask = direct ? 0xFF0000u : 0;
    h.green_mask = direct ? 0x00FF00u : 0;
    h.blue_mask = direct ? 0x0000FFu : 0;
    h.bits_per_rgb = f.pixmap_depth;
    h.colormap_entries = f.colormap_entries;
    h.ncolors = f.ncolors;
    h.window_width = width;
    h.window_height = height;
    h.window_x = 0;
    h.window_y = 0;
    h.window_bdrwidth = 0;
    plan.window_name = window_name;

    plan.maxval = image.maxval;
    if (direct)
        plan.map = xwd_map::none;
    else if (palette != nullptr)
        plan.map = xwd_map::image_colours;
    else
        plan.map = image.family == pnm_family::bilevel ? xwd_map::white_black : xwd_map::grey_ramp;
    if (palette != nullptr) {
        plan.colors = &palette->colors;
        plan.table = &palette->table;
    }
    xwd_plan_rows(plan, image.layout, f.sample_limit);
    plan.rows = pnm_cursor_open(image);
    return plan;
}
