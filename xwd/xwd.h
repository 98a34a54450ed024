// The X window dump, file version 7, as this program writes it.
//
// A dump is: the header (25 unsigned 32-bit fields, most significant byte
// first), the window name with its zero byte, `ncolors` colour entries of 12
// bytes, then `pixmap_height` rows of `bytes_per_line` bytes. Pixels are in
// ZPixmap format, most significant byte and bit first, each row starting on a
// fresh byte; unused low bits at the end of a row are 0.
//
// Pixel formats, the ones X itself knows (1, 4, 8, 16 or 32 bits a pixel;
// xwd_layouts below states each in full):
//   DirectColor  depth 24 in 32-bit words 0x00RRGGBB, 8 bits per component.
//   StaticGray   bilevel input: 1 bit a pixel, 0 = white, 1 = black.
//                other input at depth n: samples scaled to 2^n - 1 in slots
//                of 1 (n = 1), 4 (n = 2..4), 8 (n = 5..8) or 16 (n = 9..16)
//                bits; the colormap is a ramp of 2^n greys, black first.
//   PseudoColor  each pixel is its colour's position in the colormap, in one
//                byte for n up to 8 and two bytes above. Grey input written
//                this way (-indexed) carries the StaticGray map and levels;
//                bilevel input then has one byte a pixel and a depth 8 header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "imagelib/system/pm_out.h"
#include "imagelib/pnm/pnm.h"
#include "imagelib/colors/ppm_colors.h"

inline constexpr std::uint32_t xwd_file_version = 7;
inline constexpr std::uint32_t xwd_zpixmap = 2;
inline constexpr std::uint32_t xwd_msb_first = 1;
inline constexpr std::uint32_t xwd_header_bytes = 100;  // 25 fields of 4 bytes
inline constexpr std::uint32_t xwd_color_bytes = 12;
inline constexpr std::uint8_t xwd_do_red_green_blue = 7;  // DoRed | DoGreen | DoBlue

// X visual classes, with their protocol values.
enum class visual_mode : std::uint32_t { static_gray = 0, pseudo_color = 3, direct_color = 5 };

// The header, in file order.
struct xwd_header {
    std::uint32_t header_size;
    std::uint32_t file_version;
    std::uint32_t pixmap_format;
    std::uint32_t pixmap_depth;
    std::uint32_t pixmap_width;
    std::uint32_t pixmap_height;
    std::uint32_t xoffset;
    std::uint32_t byte_order;
    std::uint32_t bitmap_unit;
    std::uint32_t bitmap_bit_order;
    std::uint32_t bitmap_pad;
    std::uint32_t bits_per_pixel;
    std::uint32_t bytes_per_line;
    std::uint32_t visual_class;
    std::uint32_t red_mask;
    std::uint32_t green_mask;
    std::uint32_t blue_mask;
    std::uint32_t bits_per_rgb;
    std::uint32_t colormap_entries;
    std::uint32_t ncolors;
    std::uint32_t window_width;
    std::uint32_t window_height;
    std::uint32_t window_x;
    std::uint32_t window_y;
    std::uint32_t window_bdrwidth;
};
static_assert(sizeof(xwd_header) == xwd_header_bytes);

// The colour entries that follow the header.
enum class xwd_map : std::uint8_t {
    none,           // DirectColor
    grey_ramp,      // ncolors greys, black first
    white_black,    // the bilevel pair: white, then black
    image_colours,  // the palette's colours, in its order
};

// The dump's layout, one row per visual, input family and range of pseudo
// depths n: the pixel slot (the smallest pixel format X has that holds the
// pixel, which the header's bits_per_pixel and bytes_per_line follow), the
// colormap's size and how many of its entries are written, the top level of
// grey samples, and the colormap's kind. In the table, xwd_n stands for n
// (depth), 2^n (entries, colours) or 2^n - 1 (sample limit), and
// xwd_counted for the number of the image's colours.
inline constexpr std::uint32_t xwd_n = 0xFFFFFFFFu;
inline constexpr std::uint32_t xwd_counted = 0xFFFFFFFEu;

struct xwd_layout_rule {
    visual_mode mode;
    pnm_family family;
    int depth_from, depth_to;
    std::uint32_t pixmap_depth;
    std::uint32_t bits_per_pixel;
    std::uint32_t colormap_entries;
    std::uint32_t ncolors;
    std::uint32_t sample_limit;
    xwd_map map;
};

// visual, family, n | depth, bits/pixel, entries, colours written, sample limit, map
inline constexpr xwd_layout_rule xwd_layouts[] = {
    {visual_mode::direct_color, pnm_family::bilevel, 1, 16, 24, 32, 256, 0, 255, xwd_map::none},
    {visual_mode::direct_color, pnm_family::grey, 1, 16, 24, 32, 256, 0, 255, xwd_map::none},
    {visual_mode::direct_color, pnm_family::colour, 1, 16, 24, 32, 256, 0, 255, xwd_map::none},
    {visual_mode::static_gray, pnm_family::bilevel, 1, 16, 1, 1, 2, 2, 1, xwd_map::white_black},
    {visual_mode::static_gray, pnm_family::grey, 1, 1, xwd_n, 1, xwd_n, xwd_n, xwd_n, xwd_map::grey_ramp},
    {visual_mode::static_gray, pnm_family::grey, 2, 4, xwd_n, 4, xwd_n, xwd_n, xwd_n, xwd_map::grey_ramp},
    {visual_mode::static_gray, pnm_family::grey, 5, 8, xwd_n, 8, xwd_n, xwd_n, xwd_n, xwd_map::grey_ramp},
    {visual_mode::static_gray, pnm_family::grey, 9, 16, xwd_n, 16, xwd_n, xwd_n, xwd_n, xwd_map::grey_ramp},
    // bilevel input written -indexed: white and black as in StaticGray, a byte each
    {visual_mode::pseudo_color, pnm_family::bilevel, 1, 16, 8, 8, 256, 2, 1, xwd_map::white_black},
    {visual_mode::pseudo_color, pnm_family::grey, 1, 8, xwd_n, 8, xwd_n, xwd_n, xwd_n, xwd_map::grey_ramp},
    {visual_mode::pseudo_color, pnm_family::grey, 9, 16, xwd_n, 16, xwd_n, xwd_n, xwd_n, xwd_map::grey_ramp},
    {visual_mode::pseudo_color, pnm_family::colour, 1, 8, xwd_n, 8, xwd_n, xwd_counted, xwd_n, xwd_map::image_colours},
    {visual_mode::pseudo_color, pnm_family::colour, 9, 16, xwd_n, 16, xwd_n, xwd_counted, xwd_n,
     xwd_map::image_colours},
};

// The layout of one dump: the table's row with n applied, and the row size.
struct xwd_format {
    visual_mode mode;
    xwd_map map;
    std::uint32_t pixmap_depth;
    std::uint32_t bits_per_pixel;
    std::uint32_t bytes_per_line;
    std::uint32_t colormap_entries;
    std::uint32_t ncolors;       // the colour entries written; for image_colours, set by the plan
    std::uint32_t sample_limit;  // grey samples are scaled to 0..sample_limit
};

// The layout of a `width`-pixel-wide dump of an image of `family` at pseudo
// depth `depth_n`. Ends the run when a row is too long for the 32-bit
// bytes_per_line field; `too_many_colours` (DirectColor chosen because a
// colour image has more than 2^depth_n colours) makes the message say what
// would fit. Called when the header has been read, before the raster, so
// that the width is refused at once, and again for the DirectColor fallback.
xwd_format xwd_choose_format(visual_mode mode, pnm_family family, int depth_n, std::uint64_t width, const char* name,
                             bool too_many_colours = false);

struct xwd_plan;
// Converts `pixels` pixels of raster, starting at a multiple of 8 pixels into
// a row, to (pixels * bits_per_pixel + 7) / 8 bytes of dump.
using xwd_span_converter = void (*)(const std::uint8_t* src, std::size_t pixels, std::uint8_t* dest,
                                    const xwd_plan& plan);

// Everything about one dump, decided once before its first byte: the writers
// below only serialise it and call its converter. It holds configuration,
// no open input: the row writer opens its own pass over the raster. Yet
// everything the dump needs is allocated with it (the scaling table, that
// pass's read buffer), so nothing can run out of memory once the first byte
// is out; the colour entries need nothing but the palette, and are made as
// they are written.
struct xwd_plan {
    xwd_header header{};  // every field, as written
    std::string window_name;
    xwd_map map = xwd_map::none;  // the colour entries' kind, header.ncolors of them
    unsigned maxval = 0;          // of the image's samples, which the palette's colours are in
    // A colormapped colour image: the rows are its pixels' positions, or,
    // where the palette has none, its pixels looked up by the palette, span
    // by span of the raster.
    std::optional<ppm_palette> palette;
    // Any other image: each span of the raster goes through the converter.
    xwd_span_converter convert = nullptr;
    std::vector<std::uint16_t> scale;  // sample -> output level, when the converter scales
    const pnm_image* image = nullptr;  // whose raster the rows are made from
    pm_block row_buffer;               // the read buffer of the pass over it (pnm_cursor_buffer)
    std::uint64_t span_bytes = 0;      // dump bytes of a span of pnm_span_pixels pixels
};

// Plans the dump of `image` in the layout `format` (from xwd_choose_format).
// A colour image in PseudoColor comes with its palette; no other image does.
xwd_plan xwd_plan_dump(const xwd_format& format, const pnm_image& image, std::optional<ppm_palette> palette,
                       const std::string& window_name);

// The converter (and its scaling table) for a raster of `image`'s sample form and
// maxval, into the plan's header pixel format; grey samples are scaled to
// 0..sample_limit.
void xwd_pick_converter(xwd_plan& plan, const pnm_image& image, std::uint32_t sample_limit);

// Writers, in dump order.
void xwd_write_header(pm_out& out, const xwd_plan& plan);
void xwd_write_colormap(pm_out& out, const xwd_plan& plan);
void xwd_write_rows(pm_out& out, xwd_plan& plan);
