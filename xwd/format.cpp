/*
 * Works out the pixel layout of a dump from its visual mode, image source, depth and width, and
 * refuses rows whose byte count passes 32 bits. The entry point builds a candidate layout, tests
 * its row length and returns it if it fits. Otherwise it may lay out the same width again as
 * 16-bit PseudoColor, only to choose which error to report.
 */
#include "imagelib/pm.h"
#include "xwd/xwd.h"

namespace {

// Slot width for greys of n bits: the smallest pixel format X has.
std::uint32_t gray_slot_bits(int n) {
    if (n == 1) return 1;
    // Depths 2 and 3 also take 4-bit slots, so a pixel's slot can be wider than its depth.
    if (n <= 4) return 4;
    if (n <= 8) return 8;
    return 16;
}

// The layout without the width check.
xwd_format layout(visual_mode mode, xwd_source source, int depth_n, std::uint64_t width, std::uint32_t colour_count) {
    xwd_format f{};
    f.mode = mode;
    f.source = source;
    const bool bilevel = source == xwd_source::bilevel;
    f.depth_n = depth_n;
    // At depth 16 this is 65536, one more than 16 bits hold; the shift needs depth_n below 32.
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
                f.bits_per_pixel = gray_slot_bits(depth_n);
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
            // Indexed pixels are not packed below a byte: depth 3 still takes 8 bits each, unlike
            // StaticGray's 4.
            f.bits_per_pixel = depth_n <= 8 ? 8 : 16;
            f.colormap_entries = entries;
            // Greys fill the whole map, while a colour image lists just its own colours: 40
            // colours at depth 6 give ncolors 40 beside 64 colormap_entries.
            f.ncolors = source == xwd_source::grey ? entries : colour_count;
            f.sample_limit = pm_bitstomaxval(depth_n);
            break;
    }
    // width < 2^31, so the product cannot overflow 64 bits.
    f.bytes_per_line = (width * f.bits_per_pixel + 7) / 8;
    return f;
}

// At 32 bits per pixel the widest row that fits is 1073741823 pixels; one more needs 4294967296
// bytes. At 16 bits or fewer, every width below 2^31 fits.
bool fits(const xwd_format& f) { return f.bytes_per_line <= UINT32_MAX; }

}  // namespace

xwd_format xwd_choose_format(visual_mode mode, xwd_source source, int depth_n, std::uint64_t width,
                             std::uint32_t colour_count, const char* name, bool too_many_colours) {
    const xwd_format f = layout(mode, source, depth_n, width, colour_count);
    if (fits(f)) return f;
    const auto w = static_cast<unsigned long long>(width);
    const auto line = static_cast<unsigned long long>(f.bytes_per_line);
    // DirectColor for want of colormap entries: a colormap of the deepest
    // kind may still fit the row.
    if (too_many_colours && fits(layout(visual_mode::pseudo_color, source, 16, width, 0))) {
        // Below depth 16 a larger depth may still help, so the message names the current limit,
        // such as 256 colours at depth 8. The next message relies on pm_error not returning here.
        if (depth_n < 16)
            pm_error("%s: the image is too wide for a DirectColor dump: a row of %llu pixels takes %llu bytes, more "
                     "than the 32-bit bytes_per_line field holds; PseudoColor would fit, but the image has more "
                     "than %lu colours: -pseudodepth 16 allows up to 65536",
                     name, w, line, static_cast<unsigned long>(std::uint32_t{1} << depth_n));
        pm_error("%s: the image is too wide for a DirectColor dump: a row of %llu pixels takes %llu bytes, more than "
                 "the 32-bit bytes_per_line field holds; PseudoColor would fit, but the image has more than 65536 "
                 "colours",
                 name, w, line);
    }
    pm_error("%s: the image is too wide for this dump: a row of %llu pixels takes %llu bytes, more than the "
             "32-bit bytes_per_line field holds",
             name, w, line);
}
