// The reducer through the program, on every form an image can take: raw
// from a file (kept there) and from a pipe (held), plain, PAM from a file and
// a pipe; 8- and 16-bit, grey and colour; every -pseudodepth with -colors and
// -indexed, dithered and not. Each dump is taken apart by its own header and
// must give the same colormap and pixels whatever form the image came in,
// every pixel on a colormap entry: the nearest one without dithering, near
// the original's neighbourhood with it. Depth 8 is also decoded by an
// independent reader. Large pictures take the two bands and the grown block
// of 8-bit grey with 2-byte positions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "imagelib/system/pm_settings.h"
#include "support.h"

namespace {

struct picture {
    std::string what;
    int width, height, channels;
    unsigned maxval;
    std::vector<unsigned> samples;
};

// A gradient with texture: more distinct colours than any colormap here
// (apart from 8-bit grey against 300), and smooth areas for dithering.
picture make_picture(const std::string& what, int w, int h, int channels, unsigned maxval) {
    picture p{what, w, h, channels, maxval, {}};
    p.samples.reserve(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * static_cast<std::size_t>(channels));
    std::uint32_t x = static_cast<std::uint32_t>(w * 31 + h * 7 + channels);
    for (int y = 0; y < h; ++y)
        for (int c = 0; c < w; ++c)
            for (int k = 0; k < channels; ++k) {
                x = x * 1103515245u + 12345u;
                const std::uint64_t base = k == 0   ? std::uint64_t{static_cast<unsigned>(c)} * maxval / w
                                           : k == 1 ? std::uint64_t{static_cast<unsigned>(y)} * maxval / h
                                                    : std::uint64_t{static_cast<unsigned>(c + y)} * maxval / (w + h);
                const std::int64_t noise =
                    static_cast<std::int64_t>((x >> 8) % (maxval / 16 + 1)) - static_cast<std::int64_t>(maxval / 32);
                const std::int64_t v = static_cast<std::int64_t>(base) + noise;
                p.samples.push_back(static_cast<unsigned>(std::clamp<std::int64_t>(v, 0, maxval)));
            }
    return p;
}

enum class form { raw_file, raw_pipe, plain, pam_file, pam_pipe };
struct form_case {
    const char* name;
    form f;
};
constexpr form_case all_forms[] = {{"raw file", form::raw_file},
                                   {"raw pipe", form::raw_pipe},
                                   {"plain", form::plain},
                                   {"PAM file", form::pam_file},
                                   {"PAM pipe", form::pam_pipe}};

std::string encode(const picture& p, form f) {
    if (f == form::pam_file || f == form::pam_pipe)
        return make_pam(p.width, p.height, p.channels, p.maxval, p.channels == 3 ? "RGB" : "GRAYSCALE", p.samples);
    const bool plain = f == form::plain;
    return p.channels == 3 ? make_ppm(p.width, p.height, p.maxval, p.samples, plain)
                           : make_pgm(p.width, p.height, p.maxval, p.samples, plain);
}

feed feed_of(form f) { return f == form::raw_pipe || f == form::pam_pipe ? feed::pipe : feed::file; }

// What a reader sees in a PseudoColor dump: the colormap (16-bit levels by
// pixel value) and each pixel's value.
struct decoded {
    std::map<std::uint32_t, dump_entry> colours;
    std::vector<std::uint32_t> pixels;
    std::string error;
};

decoded decode_dump(const std::string& dump, const picture& p) {
    decoded d;
    const dump_view v = parse_dump(dump);
    if (v.field[f_pixmap_width] != static_cast<std::uint32_t>(p.width) ||
        v.field[f_pixmap_height] != static_cast<std::uint32_t>(p.height)) {
        d.error = "the dump's size is not the image's";
        return d;
    }
    const std::uint32_t bpp = v.field[f_bits_per_pixel], line = v.field[f_bytes_per_line];
    if (bpp != 8 && bpp != 16) {
        d.error = "bits per pixel " + std::to_string(bpp);
        return d;
    }
    if (v.rows.size() < std::uint64_t{line} * static_cast<std::uint64_t>(p.height)) {
        d.error = "rows cut short";
        return d;
    }
    for (const dump_entry& e : v.colours) d.colours[e.pixel] = e;
    const bool msb = v.field[f_byte_order] == 1;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            const std::size_t at =
                std::size_t{line} * static_cast<std::size_t>(y) + static_cast<std::size_t>(x) * bpp / 8;
            const auto b0 = static_cast<std::uint8_t>(v.rows[at]);
            std::uint32_t value = b0;
            if (bpp == 16) {
                const auto b1 = static_cast<std::uint8_t>(v.rows[at + 1]);
                value = msb ? (std::uint32_t{b0} << 8 | b1) : (std::uint32_t{b1} << 8 | b0);
            }
            d.pixels.push_back(value);
        }
    return d;
}

// A colormap entry's level on the image's scale: entries are levels scaled
// to 16 bits and rounded, which rounding back recovers.
unsigned level(std::uint16_t v, unsigned maxval) {
    return static_cast<unsigned>((std::uint64_t{v} * maxval + 32767) / 65535);
}

std::uint64_t distance(const dump_entry& e, const unsigned* px, const picture& p) {
    const unsigned o[3] = {px[0], p.channels == 3 ? px[1] : px[0], p.channels == 3 ? px[2] : px[0]};
    const unsigned c[3] = {level(e.red, p.maxval), level(e.green, p.maxval), level(e.blue, p.maxval)};
    std::uint64_t d = 0;
    for (int k = 0; k < 3; ++k) {
        const std::int64_t diff = static_cast<std::int64_t>(o[k]) - c[k];
        d += static_cast<std::uint64_t>(diff * diff);
    }
    return d;
}

// Empty when every pixel is on a colormap entry, at most `colours` in use, the
// nearest one without dithering; with dithering, each 8 x 8 block's mean
// stays within a sixth of the range of the original's (clamped to the
// colormap's span). Else what is wrong.
std::string check_pixels(const decoded& d, const picture& p, int colours, bool dither) {
    if (!d.error.empty()) return d.error;
    // Colours that fit are not reduced, and greys then keep their ramp: what
    // is bounded is the entries the pixels use.
    std::map<std::uint32_t, bool> used;
    for (const std::uint32_t value : d.pixels) used[value] = true;
    if (used.size() > static_cast<std::size_t>(colours)) return std::to_string(used.size()) + " colours used";
    const std::size_t n = static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height);
    const int blocks_x = (p.width + 7) / 8, blocks_y = (p.height + 7) / 8;
    std::vector<double> got(static_cast<std::size_t>(blocks_x * blocks_y * 3)), want(got.size());
    std::map<std::uint64_t, std::uint64_t> nearest;  // a colour's least distance to an entry
    std::vector<dump_entry> entries;
    for (const auto& [value, e] : d.colours) entries.push_back(e);
    for (std::size_t i = 0; i < n; ++i) {
        const auto entry = d.colours.find(d.pixels[i]);
        if (entry == d.colours.end()) return "pixel " + std::to_string(i) + " is not on the colormap";
        const unsigned* px = &p.samples[i * static_cast<std::size_t>(p.channels)];
        if (!dither) {
            // Once a colour: a grey ramp at depth 16 has 65536 entries.
            std::uint64_t key = 0;
            for (int k = 0; k < p.channels; ++k) key = key << 16 | px[k];
            auto known = nearest.find(key);
            if (known == nearest.end()) {
                std::uint64_t best = UINT64_MAX;
                for (const dump_entry& e : entries) best = std::min(best, distance(e, px, p));
                known = nearest.emplace(key, best).first;
            }
            const std::uint64_t best = known->second;
            if (distance(entry->second, px, p) != best) return "pixel " + std::to_string(i) + " is not on its nearest";
            continue;
        }
        const std::size_t x = i % static_cast<std::size_t>(p.width), y = i / static_cast<std::size_t>(p.width);
        const std::size_t b = (y / 8 * static_cast<std::size_t>(blocks_x) + x / 8) * 3;
        const std::uint16_t c[3] = {entry->second.red, entry->second.green, entry->second.blue};
        for (int k = 0; k < 3; ++k) {
            got[b + static_cast<std::size_t>(k)] += level(c[k], p.maxval);
            want[b + static_cast<std::size_t>(k)] += px[p.channels == 3 ? k : 0];
        }
    }
    // A colour colormap of a few entries spans too little of the cube for a
    // block's mean to be mixed from them; greys lie on one line.
    if (dither && (p.channels == 1 || d.colours.size() >= 8)) {
        // A mean beyond the colormap's span on an axis cannot be mixed from it.
        unsigned lo[3] = {p.maxval, p.maxval, p.maxval}, hi[3] = {0, 0, 0};
        for (const auto& [value, e] : d.colours) {
            const std::uint16_t c[3] = {e.red, e.green, e.blue};
            for (int k = 0; k < 3; ++k) {
                lo[k] = std::min(lo[k], level(c[k], p.maxval));
                hi[k] = std::max(hi[k], level(c[k], p.maxval));
            }
        }
        for (std::size_t b = 0; b < got.size(); ++b) {
            const std::size_t bx = b / 3 % static_cast<std::size_t>(blocks_x), by = b / 3 / blocks_x;
            const double count = static_cast<double>(std::min<std::size_t>(8, p.width - 8 * bx) *
                                                     std::min<std::size_t>(8, p.height - 8 * by));
            const std::size_t k = b % 3;
            const double mixable = std::clamp(want[b] / count, static_cast<double>(lo[k]), static_cast<double>(hi[k]));
            if (std::abs(got[b] / count - mixable) > p.maxval / 6.0)
                return "block " + std::to_string(b / 3) + " strays from the original";
        }
    }
    return "";
}

std::vector<std::string> arguments(int depth, int colours, bool dither) {
    std::vector<std::string> args{
        "-quiet", "-indexed", "-pseudodepth", std::to_string(depth), "-colors", std::to_string(colours)};
    if (!dither) args.push_back("-nodither");
    return args;
}

// Converts `p` in every form with `args`; the first form's dump passes
// check_pixels, and every other decodes to the same colormap and pixels. Returns the raw file's dump.
std::string convert_every_form(const picture& p, const std::vector<std::string>& args, int depth, int colours,
                               bool dither, const std::vector<form_case>& forms) {
    std::string first_dump;
    decoded first;
    for (const form_case& f : forms) {
        const std::string what = p.what + ", " + f.name + ", depth " + std::to_string(depth) + ", " +
                                 std::to_string(colours) + " colours" + (dither ? "" : ", -nodither");
        const run_result r = run_inprocess(args, encode(p, f.f), feed_of(f.f));
        dump_request request;
        request.depth = depth;
        request.indexed = true;
        request.colours = colours;
        EXPECT_EQ(run_check(r, request), "") << what;
        if (r.status != 0) {
            ADD_FAILURE() << what << ": " << r.err;
            continue;
        }
        const decoded d = decode_dump(r.out, p);
        if (first_dump.empty()) {
            // The other forms must give the same.
            EXPECT_EQ(check_pixels(d, p, colours, dither), "") << what;
            first_dump = r.out;
            first = d;
            continue;
        }
        EXPECT_TRUE(d.pixels == first.pixels) << what << ": pixels differ from the " << forms[0].name << "'s";
        bool same_colours = d.colours.size() == first.colours.size();
        for (const auto& [value, e] : d.colours) {
            const auto other = first.colours.find(value);
            same_colours = same_colours && other != first.colours.end() && other->second.red == e.red &&
                           other->second.green == e.green && other->second.blue == e.blue;
        }
        EXPECT_TRUE(same_colours) << what << ": colormap differs from the " << forms[0].name << "'s";
    }
    return first_dump;
}

TEST(ReduceForms, EveryFormAndDepthGivesTheSamePixelsOnNearColormapEntries) {
    const picture pictures[] = {
        make_picture("8-bit grey", 45, 31, 1, 255),
        make_picture("16-bit grey of maxval 4095", 37, 29, 1, 4095),
        make_picture("8-bit colour", 41, 33, 3, 255),
        make_picture("16-bit colour", 35, 27, 3, 65535),
    };
    const std::vector<form_case> forms(std::begin(all_forms), std::end(all_forms));
    for (const picture& p : pictures) {
        for (int depth = 1; depth <= 16; ++depth) {
            // Past depth 8, positions take 2 bytes: 40 colours reduce every
            // picture, 300 leave 8-bit grey its levels.
            const int colours = depth <= 8 ? std::min(1 << depth, 24) : depth % 2 == 1 ? 40 : 300;
            for (const bool dither : {true, false}) {
                convert_every_form(p, arguments(depth, colours, dither), depth, colours, dither, forms);
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
}

// The same dumps as an independent reader decodes them (8 bits a pixel;
// the reader refuses 16), pixel by pixel against the colormap's entries
// rounded to 8 bits.
TEST(ReduceForms, AnIndependentReaderSeesThePixelsWeDecode) {
    const char* const reader = "/usr/bin/convert-im6.q16";
    if (::access(reader, X_OK) != 0) {
        if (std::getenv("CI") != nullptr) FAIL() << reader << " is missing under CI";
        GTEST_SKIP() << reader << " is not installed";
    }
    const picture pictures[] = {make_picture("8-bit grey", 45, 31, 1, 255),
                                make_picture("16-bit colour", 35, 27, 3, 65535)};
    for (const picture& p : pictures) {
        for (const bool dither : {true, false}) {
            const std::string what = p.what + (dither ? "" : ", -nodither");
            const run_result r = run_inprocess(arguments(8, 24, dither), encode(p, form::raw_pipe), feed::pipe);
            ASSERT_EQ(r.status, 0) << what << ": " << r.err;
            const decoded d = decode_dump(r.out, p);
            ASSERT_EQ(d.error, "") << what;
            const std::string path = temp_file(r.out, "forms.xwd");
            const child_result im = run_child({reader, path, "-depth", "8", "rgb:-"});
            ASSERT_EQ(im.status, 0) << what << ": " << im.err;
            ASSERT_EQ(im.out.size(), d.pixels.size() * 3) << what;
            int differing = 0;
            for (std::size_t i = 0; i < d.pixels.size(); ++i) {
                const dump_entry& e = d.colours.at(d.pixels[i]);
                const std::uint16_t c[3] = {e.red, e.green, e.blue};
                for (int k = 0; k < 3; ++k) {
                    const int ours = (c[k] * 255 + 32767) / 65535;
                    const int theirs = static_cast<unsigned char>(im.out[3 * i + static_cast<std::size_t>(k)]);
                    differing += std::abs(ours - theirs) > 1;
                }
            }
            EXPECT_EQ(differing, 0) << what;
        }
    }
}

// Forces the reducer's splits over two threads, even on these pictures.
struct two_threads {
    static pm_settings with_two() {
        pm_settings settings = pm_settings_in_force();
        settings.max_threads = 2;
        settings.min_bytes_each = 1;
        return settings;
    }
    pm_settings_scope scope{with_two()};
};

// Pictures of a megapixel or more: colour diffused in two bands (on two
// threads from a file, in order over a held raster), and 8-bit grey with
// 2-byte positions over a held raster, in every form.
TEST(ReduceForms, LargePicturesGiveTheSamePixelsInEveryForm) {
    two_threads forced;
    const std::vector<form_case> forms(std::begin(all_forms), std::end(all_forms));
    const picture colour = make_picture("large 8-bit colour", 1024, 1040, 3, 255);
    for (const int depth : {8, 16}) convert_every_form(colour, arguments(depth, 200, true), depth, 200, true, forms);
    const picture grey = make_picture("large 8-bit grey", 1280, 960, 1, 255);
    for (const bool dither : {true, false}) convert_every_form(grey, arguments(16, 40, dither), 16, 40, dither, forms);
}

// With the bands switched off, a large picture is diffused in one pass: the
// same pixels in every form, on two threads too, near the original's
// neighbourhood, and other pixels than the bands give.
TEST(ReduceForms, OnePassOfDiffusionWithTheBandsOff) {
    const std::vector<form_case> forms(std::begin(all_forms), std::end(all_forms));
    const picture colour = make_picture("large 8-bit colour, one pass", 1024, 1040, 3, 255);
    const std::vector<std::string> args = arguments(8, 200, true);
    const std::string banded = run_inprocess(args, encode(colour, form::raw_file), feed::file).out;
    pm_settings one_pass = two_threads::with_two();
    one_pass.diffusion_bands = false;
    const pm_settings_scope scope(one_pass);
    const std::string whole = convert_every_form(colour, args, 8, 200, true, forms);
    EXPECT_NE(decode_dump(whole, colour).pixels, decode_dump(banded, colour).pixels);
}

}  // namespace
