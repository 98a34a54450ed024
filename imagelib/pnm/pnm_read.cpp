// Headers of PBM, PGM and PPM images, and the entry point that reads any
// image: its magic number, then the reader of its kind.
#include <string>
#include <utility>

#include "imagelib/pnm/pnm.h"
#include "imagelib/pnm/pnm_input.h"
#include "imagelib/pnm/pnm_internal.h"
#include "imagelib/pnm/pnm_number.h"

using ull = unsigned long long;

namespace {

void skip_space_and_comments(pnm_input& in) {
    for (;;) {
        int c = pnm_peekc(in);
        if (pnm_is_space(c)) {
            ++in.pos;
        } else if (c == '#') {
            while (c >= 0 && c != '\n' && c != '\r') c = pnm_getc(in);
        } else {
            return;
        }
    }
}

// One unsigned decimal header number, which must end in white space, a
// comment or the end of the input. Without `digits`, a value above `limit`
// ends the run with the number's place and the limit; with it, `digits`
// receives the number as written, for the caller's message.
std::uint32_t read_header_number(pnm_input& in, const char* what, std::uint32_t limit, std::string* digits = nullptr) {
    const char* name = in.file->name.c_str();
    skip_space_and_comments(in);
    pnm_number n = digits == nullptr ? pnm_read_number(in, limit) : pnm_read_number(in);
    const ull at = n.offset;
    if (n.digits.empty()) {
        const int c = pnm_peekc(in);
        if (c < 0) pm_fail(pm_text::header_ends, name, what, at);
        pm_fail(pm_text::header_not_number, name, what, at, pnm_describe_byte(c).c_str());
    }
    if (digits == nullptr && n.value > limit)
        pm_fail(pm_text::header_number_too_large, name, what, at, static_cast<unsigned long>(limit));
    const int c = pnm_peekc(in);
    if (c >= 0 && !pnm_is_space(c) && c != '#')
        pm_fail(pm_text::header_after_number, name, what, pnm_describe_byte(c).c_str(),
                static_cast<ull>(pnm_offset(in)));
    if (digits != nullptr) *digits = std::move(n.digits);
    return n.value;
}

// A PBM, PGM or PPM image whose magic number "P<digit>" has been read.
void read_pnm(pnm_input& in, pnm_image& img, int digit, const pnm_header_check& check_header) {
    const char* name = img.name.c_str();
    const int c1 = digit;
    img.format = 'P' * 256 + c1;
    const pnm_family family = c1 == '1' || c1 == '4'   ? pnm_family::bilevel
                              : c1 == '2' || c1 == '5' ? pnm_family::grey
                                                       : pnm_family::colour;
    const bool bilevel = family == pnm_family::bilevel;
    const bool plain = c1 <= '3';

    const std::uint32_t w = read_header_number(in, "width", pnm_max_dimension);
    const std::uint32_t h = read_header_number(in, "height", pnm_max_dimension);
    std::string maxval_digits;
    const std::uint32_t mv = bilevel ? 1 : read_header_number(in, "maxval", pnm_max_maxval, &maxval_digits);
    if (w == 0) pm_fail(pm_text::empty_image, name, "width");
    if (h == 0) pm_fail(pm_text::empty_image, name, "height");
    if (mv == 0 || mv > pnm_max_maxval) pm_fail(pm_text::maxval_range, name, maxval_digits.c_str(), pnm_max_maxval);
    pnm_set_shape(img, family, w, h, mv);
    if (check_header) check_header(img);

    if (plain) {
        skip_space_and_comments(in);
        pnm_read_plain(in, img);
    } else {
        // Exactly one white-space byte (or a comment line) ends a raw header.
        int c = pnm_getc(in);
        if (c == '#') {
            while (c >= 0 && c != '\n' && c != '\r') c = pnm_getc(in);
        }
        if (c < 0) pnm_fail_truncated(img, 0, pnm_offset(in));
        pnm_read_raw_raster(in, img);
    }
}

}  // namespace

pnm_image pnm_readpnm(pm_file& file, int* cols, int* rows, unsigned* maxval, int* format,
                      const pnm_header_check& check_header) {
    pnm_input in = pnm_input_open(file);
    pnm_image img;
    img.name = file.name;
    const char* name = file.name.c_str();

    int c0 = pnm_getc(in);
    int c1 = pnm_getc(in);
    if (c0 < 0) pm_fail(pm_text::empty_input, name);
    if (c0 != 'P' || c1 < '1' || c1 > '7') pnm_fail_bad_magic(in, c0, c1);
    if (c1 == '7')
        pnm_read_pam(in, img, check_header);
    else
        read_pnm(in, img, c1, check_header);
    pnm_note_following_image(in, img);
    // The caller's places, filled once the image is complete.
    *cols = static_cast<int>(img.width);
    *rows = static_cast<int>(img.height);
    *maxval = img.maxval;
    *format = img.format;
    return img;
}
