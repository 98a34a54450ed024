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

#include <cstdint>
#include <string>
#include <vector>

#include "imagelib/pm_out.h"
#include "imagelib/pnm.h"
#include "imagelib/ppm_colors.h"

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

// What the pixels of the input are.
enum class xwd_source { bilevel, grey, colour };

// What a dump of a given image looks like: the pixel format and colormap the
// header announces and the row writers produce. Made in one place so that
// header and rows cannot disagree.
struct xwd_format {
    visual_mode mode;
    xwd_source source;
    int depth_n;                   // the pseudo depth
    std::uint32_t pixmap_depth;
    std::uint32_t bits_per_pixel;
    std::uint64_t bytes_per_line;
    std::uint32_t colormap_entries;
    std::uint32_t ncolors;         // also the number of colour entries written
    std::uint32_t sample_limit;    // grey samples are scaled to 0..sample_limit
};

// Fills in the format for an image `width` pixels wide; `colour_count` is the
// PseudoColor count of colours. Ends the run when a row is too long for the
// 32-bit bytes_per_line field; `too_many_colours` (DirectColor chosen because
// a colour image has more than 2^depth_n colours) makes the message say what
// would fit. Callers that know the visual from the header alone call it
// before the raster is read, so that the width is refused at once.
xwd_format xwd_choose_format(visual_mode mode, xwd_source source, int depth_n, std::uint64_t width,
                             std::uint32_t colour_count, const char* name, bool too_many_colours = false);

// Writers, in dump order.
void xwd_write_header(pm_out& out, const xwd_format& format, std::uint32_t width, std::uint32_t height,
                      const std::string& window_name);
void xwd_write_colormap(pm_out& out, const xwd_format& format, unsigned maxval, const colorhist_vector* colors);

// The rows of a dump, ready to be written. Everything they need (the scaling
// table, the pass over the raster and its read buffer) is allocated when they
// are prepared: prepared before the header is written, they cannot run out of
// memory once the dump's first byte is out.
enum class xwd_row_kind : int;
struct xwd_rows {
    const xwd_format* format = nullptr;
    const pnm_image* image = nullptr;
    const colorhash_table* table = nullptr;   // PseudoColor colour images
    xwd_row_kind kind{};
    std::vector<std::uint16_t> scale;         // sample -> output level, maxval + 1 entries
    pnm_cursor cursor;
};
xwd_rows xwd_prepare_rows(const xwd_format& format, const pnm_image& image, const colorhash_table* table);
// Writes the rows. A colour that the table does not hold (the image's file
// changed after its colours were counted) ends the run; it is never written.
void xwd_write_rows(pm_out& out, xwd_rows& rows);
