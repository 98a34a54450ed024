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
// The first image of the stream is read; when what follows its raster
// begins another image, a note says that only the first is converted.
//
// Delivery: the image keeps its samples compactly, in the raw raster form of
// its family (packed bits, 8-bit or 16-bit big-endian samples), whichever form
// the input had. A raw image in a regular file stays in the file and is read
// again when its rows are wanted: the raster is checked completely first, and
// every later pass checks again what it reads, so a file that changes under
// the reader ends the run ("the file changed while it was being read") and
// never reaches a reader as a sample above maxval; at the end of each pass
// the file's size and change times are compared with those it had when first
// read, so a change with valid samples is caught too. A file whose size is
// smaller than what was already read from it (procfs, sysfs, some FUSE file
// systems say 0) is read as a stream. Any other input is held in memory,
// which grows with the bytes actually read, never with what the header claims.
// Readers walk the raster in order through pnm_cursor (pnm_cursor.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imagelib/system/pm.h"
#include "imagelib/system/pm_mem.h"

// Format codes: 'P' * 256 + digit.
inline constexpr int PBM_FORMAT = 0x5031;
inline constexpr int PGM_FORMAT = 0x5032;
inline constexpr int PPM_FORMAT = 0x5033;
inline constexpr int RPBM_FORMAT = 0x5034;
inline constexpr int RPGM_FORMAT = 0x5035;
inline constexpr int RPPM_FORMAT = 0x5036;

inline constexpr std::uint32_t pnm_max_dimension = 2147483647;
inline constexpr unsigned pnm_max_maxval = 65535;

// What the pixels are, whatever form or format code the input had.
enum class pnm_family : std::uint8_t { bilevel, grey, colour };

// How the samples are held: a bilevel row is packed bits (1 = black); other
// rows hold 1 or 3 channels of 8-bit or 16-bit big-endian samples.
enum class pnm_sample_form : std::uint8_t { bits, grey8, grey16, rgb8, rgb16 };

// What the image is, apart from where its samples are: everything the
// header decides.
struct pnm_shape {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    unsigned maxval = 0;
    int format = 0;  // the format code; PAM gives the raw code of its family
    pnm_family family = pnm_family::grey;
    pnm_sample_form form = pnm_sample_form::grey8;
    std::uint64_t row_bytes = 0;     // bytes of one compact row
    std::uint64_t raster_bytes = 0;  // row_bytes * height, UINT64_MAX if more
};

// What fstat says of a file that can tell a change to its raster: its size,
// its modification time, and its status change time with what else moves it
// (owner, permissions, links), and the path it was opened by, when it was. A
// write within the same tick of the file system's clock as the last one
// before the raster was first read shows no new time.
struct pnm_file_identity {
    bool known = false;
    std::uint64_t size = 0;
    std::int64_t modified_s = 0, modified_ns = 0;
    std::int64_t status_s = 0, status_ns = 0;
    std::uint64_t device = 0, inode = 0, links = 0;
    std::uint32_t mode = 0, owner = 0, group = 0;
    std::string path;  // empty for standard input
};

// The image: its shape, and its raster, held in memory or kept in its file.
struct pnm_image : pnm_shape {
    std::vector<std::string> notes;  // what the reader noticed, for the program to tell
    std::string name;                // for messages

    // The raster when it is held in memory (raster_bytes bytes), else empty.
    pm_block held;
    // The input holding the raster when it stays in its file, and where the
    // raster starts in it.
    std::unique_ptr<pm_input> file;
    std::uint64_t raster_offset = 0;
    std::uint64_t input_start = 0;  // where reading began: offsets in messages count from it
    // The file's, when its raster was first read, then as each pass found it.
    mutable pnm_file_identity identity;
    // Passes begun over the raster in the file (the reader's own check of
    // the samples, when maxval leaves room for bad ones, is the first).
    mutable int passes = 0;

    // The held raster, or null when it stays in the file.
    const std::uint8_t* data() const { return held.data; }
};

// Called once the header has been read, before any of the raster is: the
// image's size, maxval, format and sample form are known, its raster is not. It
// may end the run (an image too wide for what the caller would write), so a
// failure that the header already decides costs no reading.
using pnm_header_check = std::function<void(const pnm_shape&)>;

// Reads one image; ends the run with a precise message when the input is not
// a valid image. The four out-parameters receive the header's values.
pnm_image pnm_readpnm(pm_file& file, int* cols, int* rows, unsigned* maxval, int* format,
                      const pnm_header_check& check_header = {});

// Sets the image's family, size and maxval, and from them its sample form and
// its row and raster sizes: the one place these are worked out. The
// size and maxval are already checked against their limits.
void pnm_set_shape(pnm_shape& shape, pnm_family family, std::uint32_t width, std::uint32_t height, unsigned maxval);

// Bytes that `pixels` consecutive pixels of a row occupy, the first of them at
// a column that is a multiple of 8 (relevant to packed bits).
std::uint64_t pnm_span_bytes(pnm_sample_form form, std::uint64_t pixels);

inline bool pnm_is_wide(pnm_sample_form form) {
    return form == pnm_sample_form::grey16 || form == pnm_sample_form::rgb16;
}
inline int pnm_channels(pnm_sample_form form) {
    return (form == pnm_sample_form::rgb8 || form == pnm_sample_form::rgb16) ? 3 : 1;
}

// The walk over the raster, which every reader of an image uses.
#include "imagelib/pnm/pnm_cursor.h"
