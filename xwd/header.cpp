#include "imagelib/pm.h"
#include "xwd/xwd.h"

void xwd_write_header(pm_out& out, const xwd_format& format, std::uint32_t width, std::uint32_t height,
                      const std::string& window_name) {
    if (window_name.size() > UINT32_MAX - xwd_header_bytes - 1) pm_error("the window name is too long");
    const bool direct = format.mode == visual_mode::direct_color;
    const bool packed = format.mode != visual_mode::direct_color;
    xwd_header h{};
    h.header_size = xwd_header_bytes + static_cast<std::uint32_t>(window_name.size()) + 1;
    h.file_version = xwd_file_version;
    h.pixmap_format = xwd_zpixmap;
    h.pixmap_depth = format.pixmap_depth;
    h.pixmap_width = width;
    h.pixmap_height = height;
    h.xoffset = 0;
    h.byte_order = xwd_msb_first;
    h.bitmap_unit = packed ? 8 : 32;
    h.bitmap_bit_order = xwd_msb_first;
    h.bitmap_pad = packed ? 8 : 32;
    h.bits_per_pixel = format.bits_per_pixel;
    h.bytes_per_line = static_cast<std::uint32_t>(format.bytes_per_line);
    h.visual_class = static_cast<std::uint32_t>(format.mode);
    h.red_mask = direct ? 0xFF0000u : 0;
    h.green_mask = direct ? 0x00FF00u : 0;
    h.blue_mask = direct ? 0x0000FFu : 0;
    h.bits_per_rgb = h.pixmap_depth;
    h.colormap_entries = format.colormap_entries;
    h.ncolors = format.ncolors;
    h.window_width = width;
    h.window_height = height;
    h.window_x = 0;
    h.window_y = 0;
    h.window_bdrwidth = 0;

    const std::uint32_t fields[] = {
        h.header_size,  h.file_version,   h.pixmap_format,    h.pixmap_depth,     h.pixmap_width,
        h.pixmap_height, h.xoffset,       h.byte_order,       h.bitmap_unit,      h.bitmap_bit_order,
        h.bitmap_pad,   h.bits_per_pixel, h.bytes_per_line,   h.visual_class,     h.red_mask,
        h.green_mask,   h.blue_mask,      h.bits_per_rgb,     h.colormap_entries, h.ncolors,
        h.window_width, h.window_height,  h.window_x,         h.window_y,         h.window_bdrwidth,
    };
    static_assert(sizeof fields == xwd_header_bytes);
    for (std::uint32_t v : fields) pm_writebiglong(out, v);
    pm_writebytes(out, window_name.c_str(), window_name.size() + 1);
}
