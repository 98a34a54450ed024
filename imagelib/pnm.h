// Reading PBM, PGM, PPM and PAM images.
//
// The formats, as this reader accepts them:
//   magic      "P1".."P6": P1/P4 bilevel, P2/P5 greyscale, P3/P6 colour;
//              P1-P3 are plain (decimal text), P4-P6 raw (binary). "P7" is
//              PAM, described at the end.
//   header     width, height and (not for P1/P4) maxval as unsigned decimal
//              numbers, separated by white space (space, tab, CR, LF, VT, FF).
//              A comment runs from '#' to the end of the line and may stand
//              wherever white space may. Width and height are 1..2^31-1,
//              maxval 1..65535.
//   raw        exactly one white-space byte ends the header. Samples are one
//              byte when maxval < 256, else two bytes, most significant first;
//              P6 pixels are red, green, blue. P4 packs 8 pixels a byte, the
//              leftmost in the most significant bit, 1 = black; each row starts
//              on a fresh byte.
//   plain      samples are decimal numbers separated by white space; P1 pixels
//              are the digits 0 (white) and 1 (black), which need no separator.
//   samples    never above maxval.
//   PAM        "P7" and a newline, then header lines, each a keyword and its
//              value: WIDTH, HEIGHT (1..2^31-1), DEPTH, MAXVAL (1..65535),
//              each exactly once, and TUPLTYPE, whose lines are joined with
//              a space. Blank lines and lines starting with '#' are skipped;
//              blanks (space, tab, CR, VT, FF) may surround keyword and value.
//              A line "ENDHDR" ends the header; the raster starts right after
//              its newline: DEPTH samples a pixel, sized as in the raw forms,
//              rows not padded. Tuple types and their depths:
//                BLACKANDWHITE 1, maxval 1 (1 = white)  delivered as raw PBM,
//                                                       converted to bits
//                BLACKANDWHITE 1, maxval above 1        as raw PGM of that
//                                                       maxval, with one message
//                GRAYSCALE 1                            as raw PGM
//                RGB 3                                  as raw PPM
//                CMYK 4 (ink: 0 none, maxval full)      as raw PPM of that
//                                                       maxval, converted
//              and the same with _ALPHA and one more sample, the alpha, which
//              is checked against maxval and dropped with one message (the
//              raster is then converted). CMYK becomes red = round((maxval -
//              C) * (maxval - K) / maxval), green from M, blue from Y: a naive
//              conversion without a colour profile. No TUPLTYPE: depth 1 is
//              GRAYSCALE, depth 3 RGB; depths 2, 4 and 5 are refused with the
//              tuple types that would make them readable. Anything else is
//              refused.
// The first image of the stream is read; whatever follows its raster is
// ignored.
//
// Delivery: the image keeps its samples compactly, in the raw raster form of
// its family (packed bits, 8-bit or 16-bit big-endian samples), whichever form
// the input had. A raw image in a regular file stays in the file and is read
// again when its rows are wanted: the raster is checked completely first, so
// later readers meet no malformed data. Any other input is held in memory,
// which grows with the bytes actually read, never with what the header claims.
// Readers walk the raster in order through pnm_cursor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "imagelib/pm.h"
#include "imagelib/pm_mem.h"

// Format codes: 'P' * 256 + digit.
inline constexpr int PBM_FORMAT = 0x5031;
inline constexpr int PGM_FORMAT = 0x5032;
inline constexpr int PPM_FORMAT = 0x5033;
inline constexpr int RPBM_FORMAT = 0x5034;
inline constexpr int RPGM_FORMAT = 0x5035;
inline constexpr int RPPM_FORMAT = 0x5036;

inline constexpr int pnm_max_dimension = 2147483647;
inline constexpr unsigned pnm_max_maxval = 65535;

// How the samples are held: a bilevel row is packed bits (1 = black); other
// rows hold 1 or 3 channels of 8-bit or 16-bit big-endian samples.
enum class pnm_layout : std::uint8_t { bits, gray8, gray16, rgb8, rgb16 };

struct pnm_image {
    int width = 0;
    int height = 0;
    unsigned maxval = 0;
    int format = 0;
    pnm_layout layout = pnm_layout::gray8;
    std::uint64_t row_bytes = 0;     // bytes of one compact row
    std::string name;                // for messages

    // Held raster (row_bytes * height bytes), or null when it stays in the file.
    std::uint8_t* data = nullptr;
    pm_block held;                   // the memory `data` points into
    // The file holding the raster, and where the raster starts in it.
    int fd = -1;
    std::uint64_t raster_offset = 0;

    pnm_image() = default;
    pnm_image(const pnm_image&) = delete;
    pnm_image& operator=(const pnm_image&) = delete;
    pnm_image(pnm_image&& other) noexcept;
    pnm_image& operator=(pnm_image&& other) noexcept;
    ~pnm_image();
};

// Reads one image; ends the run with a precise message when the input is not
// a valid image. The four out-parameters receive the header's values.
pnm_image pnm_readpnm(pm_file& file, int* cols, int* rows, unsigned* maxval, int* format);

// Bytes that `pixels` consecutive pixels of a row occupy, the first of them at
// a column that is a multiple of 8 (relevant to packed bits).
std::uint64_t pnm_span_bytes(pnm_layout layout, std::uint64_t pixels);

inline bool pnm_is_wide(pnm_layout layout) { return layout == pnm_layout::gray16 || layout == pnm_layout::rgb16; }
inline int pnm_channels(pnm_layout layout) {
    return (layout == pnm_layout::rgb8 || layout == pnm_layout::rgb16) ? 3 : 1;
}

// Walks the raster from its first byte to its last. The longest span of a
// row that readers take at once; a multiple of 8 so packed spans start on a
// byte.
inline constexpr std::uint64_t pnm_span_pixels = 16384;

// Bytes read from the file at a time, for a raster kept there: small enough to
// stay in the second-level cache while a span is converted.
inline constexpr std::size_t pnm_cursor_buffer_size = std::size_t{256} << 10;

struct pnm_cursor {
    const pnm_image* image = nullptr;
    std::uint64_t position = 0;          // raster bytes taken so far
    pm_block buffer;                     // for a raster kept in its file
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t capacity = 0;            // bytes of `buffer` in use
};

pnm_cursor pnm_cursor_open(const pnm_image& image);
// The next `n` bytes of the raster (n at most pnm_cursor_buffer_size).
const std::uint8_t* pnm_take(pnm_cursor& cursor, std::size_t n);
