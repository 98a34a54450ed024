// Structural checks of a finished dump, independent of the writers: what any
// reader may rely on. Used by the fuzz target on every successful run, and
// by the tests' sweeps.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The 25 header fields, in file order; the header is field_count big-endian
// 32-bit words.
enum dump_field : int {
    f_header_size,
    f_file_version,
    f_pixmap_format,
    f_pixmap_depth,
    f_pixmap_width,
    f_pixmap_height,
    f_xoffset,
    f_byte_order,
    f_bitmap_unit,
    f_bitmap_bit_order,
    f_bitmap_pad,
    f_bits_per_pixel,
    f_bytes_per_line,
    f_visual_class,
    f_red_mask,
    f_green_mask,
    f_blue_mask,
    f_bits_per_rgb,
    f_colormap_entries,
    f_ncolors,
    f_window_width,
    f_window_height,
    f_window_x,
    f_window_y,
    f_window_bdrwidth,
    field_count
};

struct dump_request {
    int depth = 8;         // the pseudo depth the run was given
    bool direct = false;   // -directcolor was given
    bool indexed = false;  // -indexed was given
    int colours = 0;       // -colors N was given (depth is then the one it chose)
};

// An empty string when `dump` is a well-formed dump for `request`; otherwise
// what is wrong with it.
std::string dump_check(std::string_view dump, const dump_request& request);
