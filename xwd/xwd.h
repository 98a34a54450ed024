// The X window dump, file version 7, as this program writes it.
//
// A dump is: the header (25 unsigned 32-bit fields, most significant byte
// first), the window name with its zero byte, `ncolors` colour entries of 12
// bytes, then `pixmap_height` rows of `bytes_per_line` bytes. Pixels are in
// ZPixmap format, most significant byte and bit first, each row starting on a
// fresh byte; unused low bits at the end of a row are 0.
//
// Pixel formats, the ones X itself knows (1, 4, 8, 16 or 32 bits a pixel):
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

// One colormap entry.
struct xwd_color {
    std::uint32_t pixel;
    std::uint16_t red;
    std::uint16_t green;
    std::uint16_t blue;
    std::uint8_t flags;
    std::uint8_t pad;
};

// Pixel slot widths, indexed by the pseudo depth n (1..16): the bits a
// StaticGray grey of n bits takes (the smallest pixel format X has that holds
// it), and the bits a PseudoColor colormap position takes. The header's
// bits_per_pixel and bytes_per_line and the row converter all follow these.
inline constexpr std::uint32_t xwd_grey_slot_bits[17] = {0, 1, 4, 4, 4, 8, 8, 8, 8, 16, 16, 16, 16, 16, 16, 16, 16};
inline constexpr std::uint32_t xwd_index_slot_bits[17] = {0, 8, 8, 8, 8, 8, 8, 8, 8, 16, 16, 16, 16, 16, 16, 16, 16};

// The pixel format of a dump: what the header announces and the rows hold.
struct xwd_format {
    visual_mode mode;
    std::uint32_t pixmap_depth;
    std::uint32_t bits_per_pixel;
    std::uint64_t bytes_per_line;
    std::uint32_t colormap_entries;
    std::uint32_t ncolors;         // also the number of colour entries written
    std::uint32_t sample_limit;    // grey samples are scaled to 0..sample_limit
};

// The pixel format of a `width`-pixel-wide dump of an image of `family` at
// pseudo depth `depth_n`; `colour_count` is the PseudoColor count of colours.
// Ends the run when a row is too long for the 32-bit bytes_per_line field;
// `too_many_colours` (DirectColor chosen because a colour image has more than
// 2^depth_n colours) makes the message say what would fit. Callers that know
// the visual from the header alone call it before the raster is read, so
// that the width is refused at once.
xwd_format xwd_choose_format(visual_mode mode, pnm_family family, int depth_n, std::uint64_t width,
                             std::uint32_t colour_count, const char* name, bool too_many_colours = false);

// The colour entries that follow the header.
enum class xwd_map : std::uint8_t {
    none,            // DirectColor
    grey_ramp,       // ncolors greys, black first
    white_black,     // the bilevel pair: white, then black
    image_colours,   // the palette's colours, in its order
};

// A colour image's distinct colours and the table from colour to position.
struct xwd_palette {
    const colorhist_vector& colors;
    const colorhash_table& table;
};

struct xwd_plan;
// Converts `pixels` pixels of raster, starting at a multiple of 8 pixels into
// a row, to (pixels * bits_per_pixel + 7) / 8 bytes of dump. True when the
// span needs xwd_check_colours: a PseudoColor pixel of all ones, which a
// colour missing from the table also gives.
using xwd_span_converter = bool (*)(const std::uint8_t* src, std::size_t pixels, std::uint8_t* dest,
                                    const xwd_plan& plan);

// Everything about one dump, decided once before its first byte: the writers
// below only serialise it and call its converter. Everything the dump needs
// is allocated with it (the scaling table, the pass over the raster and its
// read buffer), so nothing can run out of memory once the first byte is out.
struct xwd_plan {
    xwd_header header{};                    // every field, as written
    std::string window_name;
    xwd_map map = xwd_map::none;
    const colorhist_vector* colors = nullptr;   // for xwd_map::image_colours
    unsigned maxval = 0;                        // image colours are scaled from 0..maxval
    xwd_span_converter convert = nullptr;
    std::vector<std::uint16_t> scale;           // sample -> output level, when the converter scales
    const colorhash_table* table = nullptr;     // colour -> position, for PseudoColor colour rows
    pnm_cursor rows;                            // the pass over the raster the rows are made from
};

// Plans the dump of `image` in visual `mode` at pseudo depth `depth_n`. A
// colour image in PseudoColor comes with its palette; no other image does.
// `too_many_colours`: as for xwd_choose_format.
xwd_plan xwd_plan_dump(visual_mode mode, const pnm_image& image, int depth_n, const xwd_palette* palette,
                       const std::string& window_name, bool too_many_colours = false);

// Chooses the plan's converter (and its scaling table) for a raster of
// `layout`, from the header and map already planned; grey samples are scaled
// to 0..sample_limit.
void xwd_plan_rows(xwd_plan& plan, pnm_layout layout, std::uint32_t sample_limit);

// For a span the converter flagged: ends the run at the first pixel whose
// colour is not in the table (the image's file changed after its colours were
// counted), so such a colour is never written. `y` and `x` place the span.
void xwd_check_colours(const xwd_plan& plan, const pnm_image& image, const std::uint8_t* src,
                       const std::uint8_t* dest, std::size_t pixels, std::uint64_t y, std::uint64_t x);

// Writers, in dump order.
void xwd_write_header(pm_out& out, const xwd_plan& plan);
void xwd_write_colormap(pm_out& out, const xwd_plan& plan);
void xwd_write_rows(pm_out& out, xwd_plan& plan, const pnm_image& image);
