// Dumps decoded by an independent XWD reader (ImageMagick), compared pixel by
// pixel with the input scaled to 8 bits.
//
// What this reader can and cannot decode, measured on this machine, and so
// what the suite asks of it:
//   - DirectColor, bilevel StaticGray, and PseudoColor with 8 bits per pixel
//     (depths 1 to 8): decoded, and compared pixel by pixel here.
//   - StaticGray deeper than 1 bit: refused ("improper image header"). Greys
//     at depth 8 are checked against the expected header and rows directly.
//   - PseudoColor with 16 bits per pixel (depths 9 to 16): refused as well;
//     checked directly.
// Colormap entries are 16-bit and the reader rounds them to 8 bits, while
// the input is scaled by rounding down, so levels may differ by one.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "support.h"

namespace {

const char* const reader = "/usr/bin/convert-im6.q16";

bool reader_present() { return ::access(reader, X_OK) == 0; }

#define REQUIRE_READER()                                                                  \
    do {                                                                                  \
        if (!reader_present()) {                                                          \
            if (std::getenv("CI") != nullptr) FAIL() << reader << " is missing under CI"; \
            GTEST_SKIP() << reader << " is not installed";                                \
        }                                                                                 \
    } while (0)

struct rgb_image {
    int width = 0, height = 0;
    std::vector<unsigned> rgb;  // 8-bit levels
};

// The reader's P6 output: "P6\n# comment\nW H\n255\n" (or 65535) then the
// raster; 16-bit samples are rounded to 8 bits.
bool parse_p6(const std::string& s, rgb_image& img) {
    std::size_t pos = 2;
    std::vector<long> nums;
    while (nums.size() < 3 && pos < s.size()) {
        char c = s[pos];
        if (c == '#') {
            while (pos < s.size() && s[pos] != '\n') ++pos;
        } else if (c >= '0' && c <= '9') {
            long v = 0;
            while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') v = v * 10 + (s[pos++] - '0');
            nums.push_back(v);
            continue;
        }
        ++pos;
    }
    if (s.compare(0, 2, "P6") != 0 || nums.size() != 3 || (nums[2] != 255 && nums[2] != 65535)) return false;
    ++pos;  // the one white-space byte that ends the header
    const std::size_t sample_bytes = nums[2] == 255 ? 1 : 2;
    img.width = static_cast<int>(nums[0]);
    img.height = static_cast<int>(nums[1]);
    std::size_t n = static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height) * 3;
    if ((s.size() - pos) / sample_bytes < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (sample_bytes == 1) {
            img.rgb.push_back(static_cast<unsigned char>(s[pos + i]));
        } else {
            unsigned v = be16(s, pos + 2 * i);
            img.rgb.push_back((v * 255 + 32767) / 65535);
        }
    }
    return true;
}

// Converts with toxwd, decodes with the reader.
rgb_image decode(const std::string& image, const std::vector<std::string>& args) {
    const std::string dump = temp_dir() + "/reader.xwd";
    std::vector<std::string> argv{TOXWD_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    run_result conv = run_child(argv, {.how = feed::file, .input = image, .stdout_path = dump});
    EXPECT_EQ(conv.status, 0) << conv.err;
    run_result dec = run_child({reader, dump, "-depth", "8", "ppm:-"});
    EXPECT_EQ(dec.status, 0) << dec.err;
    rgb_image out;
    EXPECT_TRUE(parse_p6(dec.out, out)) << "reader output is not P6";
    return out;
}

struct reader_case {
    std::string what;
    std::string image;
    std::vector<std::string> args;
    int width, height;
    std::vector<unsigned> expect;  // 8-bit RGB
};

unsigned to8(unsigned v, unsigned maxval) { return static_cast<unsigned>(std::uint64_t{v} * 255 / maxval); }

reader_case grey_case(const std::string& what, int w, int h, unsigned maxval, const std::vector<unsigned>& s,
                      bool plain, const std::vector<std::string>& args) {
    reader_case c{what, make_pgm(w, h, maxval, s, plain), args, w, h, {}};
    for (unsigned v : s) c.expect.insert(c.expect.end(), 3, to8(v, maxval));
    return c;
}

reader_case colour_case(const std::string& what, int w, int h, unsigned maxval, const std::vector<unsigned>& rgb,
                        bool plain, const std::vector<std::string>& args) {
    reader_case c{what, make_ppm(w, h, maxval, rgb, plain), args, w, h, {}};
    for (unsigned v : rgb) c.expect.push_back(to8(v, maxval));
    return c;
}

reader_case bits_case(const std::string& what, int w, int h, const std::vector<int>& bits, bool plain,
                      const std::vector<std::string>& args) {
    reader_case c{what, make_pbm(w, h, bits, plain), args, w, h, {}};
    for (int b : bits) c.expect.insert(c.expect.end(), 3, b ? 0u : 255u);
    return c;
}

std::vector<unsigned> pattern(std::size_t n, unsigned maxval, unsigned seed) {
    std::vector<unsigned> v(n);
    std::uint32_t x = seed;
    for (auto& s : v) {
        x = x * 1103515245u + 12345u;
        s = (x >> 8) % (maxval + 1);
    }
    if (!v.empty()) v[0] = maxval;
    return v;
}

std::vector<int> bit_pattern(std::size_t n) {
    std::vector<int> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<int>((i * 5 + i / 3) % 3 == 0);
    return v;
}

// A small palette repeated, so the image stays within 2^n colours.
std::vector<unsigned> palette_image(std::size_t pixels, unsigned maxval, unsigned colours) {
    std::vector<unsigned> pal = pattern(3 * colours, maxval, 7);
    std::vector<unsigned> rgb;
    for (std::size_t i = 0; i < pixels; ++i) {
        std::size_t k = (i * 7) % colours;
        rgb.insert(rgb.end(), pal.begin() + static_cast<long>(3 * k), pal.begin() + static_cast<long>(3 * k + 3));
    }
    return rgb;
}

void check(const reader_case& c) {
    rgb_image got = decode(c.image, c.args);
    ASSERT_EQ(got.width, c.width) << c.what;
    ASSERT_EQ(got.height, c.height) << c.what;
    ASSERT_EQ(got.rgb.size(), c.expect.size()) << c.what;
    int worst = 0;
    std::size_t worst_at = 0;
    for (std::size_t i = 0; i < c.expect.size(); ++i) {
        int d = std::abs(static_cast<int>(got.rgb[i]) - static_cast<int>(c.expect[i]));
        if (d > worst) {
            worst = d;
            worst_at = i;
        }
    }
    EXPECT_LE(worst, 1) << c.what << ": sample " << worst_at << " decoded as " << got.rgb[worst_at] << ", expected "
                        << c.expect[worst_at];
}

TEST(RealReader, DecodesEveryFamilyAndMaxval) {
    REQUIRE_READER();
    std::vector<reader_case> cases;
    for (bool plain : {false, true}) {
        const std::string form = plain ? "plain " : "raw ";
        for (int w : {8, 13, 16, 33})
            cases.push_back(bits_case(form + "bilevel " + std::to_string(w) + " wide", w, 3,
                                      bit_pattern(static_cast<std::size_t>(3 * w)), plain, {}));
        for (unsigned maxval : {1u, 15u, 255u, 1000u, 65535u}) {
            const std::string m = std::to_string(maxval);
            // at most 256 colours: PseudoColor
            cases.push_back(colour_case(form + "PseudoColor maxval " + m, 11, 5, maxval,
                                        palette_image(55, maxval, maxval == 1 ? 8 : 40), plain, {}));
            // random colours: more than 256, DirectColor
            if (maxval >= 15)
                cases.push_back(colour_case(form + "DirectColor fallback maxval " + m, 23, 17, maxval,
                                            pattern(3 * 23 * 17, maxval, maxval), plain, {}));
            cases.push_back(colour_case(form + "forced DirectColor maxval " + m, 7, 3, maxval, pattern(63, maxval, 3),
                                        plain, {"-directcolor"}));
            cases.push_back(grey_case(form + "grey as DirectColor maxval " + m, 9, 2, maxval, pattern(18, maxval, 5),
                                      plain, {"-directcolor"}));
        }
        cases.push_back(bits_case(form + "bilevel as DirectColor", 10, 2, bit_pattern(20), plain, {"-directcolor"}));
    }
    for (const auto& c : cases) check(c);
}

TEST(RealReader, DecodesPseudoColorAtDepthsOneToEight) {
    REQUIRE_READER();
    for (int n = 1; n <= 8; ++n) {
        const unsigned colours = 1u << n;
        for (unsigned maxval : {255u, 65535u}) {
            reader_case c = colour_case("PseudoColor depth " + std::to_string(n), 19, 7, maxval,
                                        palette_image(133, maxval, colours), false, {"-ps", std::to_string(n)});
            run_result r = run_toxwd(c.args, c.image);
            ASSERT_EQ(parse_dump(r.out).field[f_visual_class], 3u) << c.what;
            check(c);
        }
    }
}

TEST(RealReader, DecodesIndexedGreys) {
    REQUIRE_READER();
    std::vector<reader_case> cases;
    for (unsigned maxval : {1u, 15u, 255u, 1000u, 65535u})
        cases.push_back(grey_case("indexed grey maxval " + std::to_string(maxval), 13, 4, maxval,
                                  pattern(52, maxval, 9), maxval == 15, {"-indexed"}));
    for (int n : {1, 4, 6})
        cases.push_back(grey_case("indexed grey depth " + std::to_string(n), 5, 3, (1u << n) - 1,
                                  pattern(15, (1u << n) - 1, 2), false, {"-indexed", "-ps", std::to_string(n)}));
    cases.push_back(bits_case("indexed bilevel", 11, 3, bit_pattern(33), false, {"-indexed"}));
    cases.push_back(bits_case("indexed bilevel, plain", 9, 2, bit_pattern(18), true, {"-in", "-ps", "3"}));
    for (const auto& c : cases) check(c);
}

// The reader refuses these layouts, so the pixels are checked from the dump
// itself: greys at depth 8 are the samples scaled to 255, one byte each.
TEST(RealReader, LayoutsTheReaderRefusesAreCheckedDirectly) {
    const std::vector<unsigned> s = pattern(40, 1000, 11);
    run_result r = run_toxwd({}, make_pgm(8, 5, 1000, s, false));
    ASSERT_EQ(r.status, 0);
    dump_view d = parse_dump(r.out);
    ASSERT_EQ(d.rows.size(), s.size());
    for (std::size_t i = 0; i < s.size(); ++i) EXPECT_EQ(static_cast<unsigned char>(d.rows[i]), to8(s[i], 1000)) << i;
}

// PAM images as real programs write them. ImageMagick decodes both the PAM
// and our dump of it; the pixels must agree. The PAM is decoded at 16 bits
// and rounded to 8 here: asked for 8 bits, ImageMagick reduces the ink to 8
// bits before turning it into colour, which adds a rounding of its own.
rgb_image reader_sees(const std::string& image) {
    run_result dec = run_child({reader, temp_file(image, "reader.pam"), "-depth", "16", "ppm:-"});
    EXPECT_EQ(dec.status, 0) << dec.err;
    rgb_image out;
    EXPECT_TRUE(parse_p6(dec.out, out)) << "reader output is not P6";
    return out;
}

struct pam_case {
    std::string what;
    std::string image;
    std::vector<std::string> args;
    unsigned visual;  // the dump's visual class
    int tolerance;    // levels of 8-bit difference allowed
};

void check_pam(const pam_case& c) {
    run_result r = run_toxwd(c.args, c.image);
    ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
    EXPECT_EQ(parse_dump(r.out).field[f_visual_class], c.visual) << c.what;
    const rgb_image want = reader_sees(c.image);
    const rgb_image got = decode(c.image, c.args);
    ASSERT_EQ(got.width, want.width) << c.what;
    ASSERT_EQ(got.height, want.height) << c.what;
    ASSERT_EQ(got.rgb.size(), want.rgb.size()) << c.what;
    ASSERT_FALSE(want.rgb.empty()) << c.what;
    int worst = 0;
    std::size_t worst_at = 0;
    for (std::size_t i = 0; i < want.rgb.size(); ++i) {
        int d = std::abs(static_cast<int>(got.rgb[i]) - static_cast<int>(want.rgb[i]));
        if (d > worst) {
            worst = d;
            worst_at = i;
        }
    }
    EXPECT_LE(worst, c.tolerance) << c.what << ": sample " << worst_at << " decoded as " << got.rgb[worst_at]
                                  << ", the reader makes " << want.rgb[worst_at] << " of the PAM";
}

// Appends a varying alpha sample after every `channels` samples.
std::vector<unsigned> add_alpha(const std::vector<unsigned>& s, std::size_t channels, unsigned maxval) {
    std::vector<unsigned> out;
    for (std::size_t i = 0; i < s.size(); i += channels) {
        out.insert(out.end(), s.begin() + static_cast<long>(i), s.begin() + static_cast<long>(i + channels));
        out.push_back(static_cast<unsigned>(i * 31 % (maxval + 1)));
    }
    return out;
}

TEST(RealReader, CmykPamsBecomeTheColoursTheReaderMakesOfThem) {
    REQUIRE_READER();
    constexpr unsigned pseudo = 3, direct = 5;
    std::vector<pam_case> cases;
    for (unsigned maxval : {255u, 1000u, 65535u}) {
        const std::string m = " maxval " + std::to_string(maxval);
        const int tolerance = maxval == 255 ? 0 : 1;
        // 57 pixels have at most 57 colours, which a colormap holds; 391
        // pixels of random ink have more than 256.
        const std::vector<unsigned> few_ink = pattern(4 * 57, maxval, 11);
        const std::vector<unsigned> many_ink = pattern(4 * 23 * 17, maxval, maxval + 1);
        cases.push_back({"CMYK PseudoColor" + m, make_pam(19, 3, 4, maxval, "CMYK", few_ink), {}, pseudo, tolerance});
        cases.push_back(
            {"CMYK DirectColor fallback" + m, make_pam(23, 17, 4, maxval, "CMYK", many_ink), {}, direct, tolerance});
        cases.push_back({"CMYK_ALPHA PseudoColor" + m,
                         make_pam(19, 3, 5, maxval, "CMYK_ALPHA", add_alpha(few_ink, 4, maxval)),
                         {"-quiet"},
                         pseudo,
                         tolerance});
        cases.push_back({"CMYK_ALPHA forced DirectColor" + m,
                         make_pam(23, 17, 5, maxval, "CMYK_ALPHA", add_alpha(many_ink, 4, maxval)),
                         {"-quiet", "-di"},
                         direct,
                         tolerance});
    }
    for (const auto& c : cases) check_pam(c);
}

// OpenCV writes black-and-white PAMs at maxval 255 with samples 0 and 255, or
// 0 and 1; they are greys of that maxval. StaticGray at depth 8 is checked
// from the dump's rows, which the reader cannot decode; the indexed and
// DirectColor forms through the reader.
TEST(RealReader, BlackAndWhitePamsAtMaxval255AreTheGreysTheReaderMakesOfThem) {
    REQUIRE_READER();
    for (unsigned high : {255u, 1u}) {
        std::vector<unsigned> s;
        for (unsigned i = 0; i < 39; ++i) s.push_back((i * 5 / 3) % 2 * high);
        const std::string image = make_pam(13, 3, 1, 255, "BLACKANDWHITE", s);
        const std::string what = "samples 0 and " + std::to_string(high);
        run_result r = run_toxwd({}, image);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "toxwd: BLACKANDWHITE with maxval 255 read as greyscale (0 black, 255 white)\n");
        dump_view d = parse_dump(r.out);
        EXPECT_EQ(d.field[f_visual_class], 0u) << what;
        ASSERT_EQ(d.rows.size(), s.size()) << what;
        for (std::size_t i = 0; i < s.size(); ++i) EXPECT_EQ(static_cast<unsigned char>(d.rows[i]), s[i]) << what;
        check_pam({what + ", indexed", image, {"-indexed", "-quiet"}, 3, 0});
        check_pam({what + ", DirectColor", image, {"-directcolor", "-quiet"}, 5, 0});
    }
}

}  // namespace
