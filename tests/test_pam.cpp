// PAM input: every tuple type gives the dump of its PBM/PGM/PPM twin, the
// ways a PAM (or a PNM) can be wrong, and where the raster is kept. Its
// accepted syntax and huge claims share the PNM reader's tables, its prefix
// and byte-change sweeps the table in test_sweeps.cpp.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "imagelib/system/pm.h"
#include "imagelib/pnm/pnm.h"
#include "support.h"

namespace {

std::string raw_samples(unsigned maxval, const std::vector<unsigned>& s) {
    std::string out;
    for (unsigned v : s) {
        if (maxval > 255) out += static_cast<char>(v >> 8);
        out += static_cast<char>(v & 0xFF);
    }
    return out;
}

// Inserts an alpha sample after every pixel of `channels` samples; the
// values vary and reach maxval, so a reader that kept them would show it.
std::vector<unsigned> with_alpha(const std::vector<unsigned>& s, std::size_t channels, unsigned maxval) {
    std::vector<unsigned> out;
    for (std::size_t i = 0; i < s.size(); i += channels) {
        out.insert(out.end(), s.begin() + static_cast<long>(i), s.begin() + static_cast<long>(i + channels));
        out.push_back(static_cast<unsigned>((i * 37 + maxval) % (maxval + 1)));
    }
    return out;
}

std::vector<unsigned> pattern(std::size_t n, unsigned maxval, unsigned step) {
    std::vector<unsigned> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<unsigned>((i * step + i * i) % (maxval + 1));
    s[0] = maxval;  // the extremes are always there
    s[n - 1] = 0;
    return s;
}

// The colour a CMYK pixel stands for: each sample an amount of ink, and
// red = round((maxval - C) * (maxval - K) / maxval), green from M, blue from Y.
std::vector<unsigned> cmyk_as_rgb(const std::vector<unsigned>& cmyk, unsigned maxval) {
    std::vector<unsigned> rgb;
    const std::uint64_t m = maxval;
    for (std::size_t i = 0; i + 3 < cmyk.size(); i += 4)
        for (std::size_t c = 0; c < 3; ++c)
            rgb.push_back(static_cast<unsigned>(((m - cmyk[i + c]) * (m - cmyk[i + 3]) + m / 2) / m));
    return rgb;
}

struct twin_case {
    const char* what;
    std::string pam;
    std::string twin;
    bool alpha;
    std::vector<std::string> args;
    std::string notice = "";  // a message of its own, before the alpha notice
};

// 11 x 3: bilevel rows end inside a byte.
constexpr int W = 11, H = 3;

std::vector<twin_case> twin_cases() {
    const std::size_t n = W * H;
    std::vector<int> black(n);
    std::vector<unsigned> white(n);
    for (std::size_t i = 0; i < n; ++i) {
        black[i] = static_cast<int>((i * 5 / 3) % 2);
        white[i] = 1u - static_cast<unsigned>(black[i]);
    }
    const auto grey8 = pattern(n, 200, 7);
    const auto grey16 = pattern(n, 1000, 97);
    const auto rgb8 = pattern(3 * n, 255, 64);        // few colours: PseudoColor
    const auto rgb16 = pattern(3 * n, 65535, 4099);
    const std::string pbm = make_pbm(W, H, black, false);
    // Black-and-white samples as OpenCV writes them at maxval 255: 0 and 255,
    // or 0 and 1; both are greys of that maxval.
    std::vector<unsigned> bw255(n), bw01(n);
    for (std::size_t i = 0; i < n; ++i) {
        bw255[i] = white[i] * 255;
        bw01[i] = white[i];
    }
    const std::string bw_notice = "toxwd: BLACKANDWHITE with maxval 255 read as greyscale (0 black, 255 white)\n";
    // Ink: a few colours (PseudoColor), and many at 16 bits and maxval 1000.
    std::vector<unsigned> ink8;
    ink8.reserve(4 * n);
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned k = static_cast<unsigned>(i % 4);
        const unsigned cmyk[4] = {k * 80, 255 - k * 60, (k & 1) * 255, k == 3 ? 255u : k * 40};
        for (unsigned v : cmyk) ink8.push_back(v);
    }
    const auto ink16 = pattern(4 * n, 65535, 7919);
    const auto ink1000 = pattern(4 * n, 1000, 331);
    return {
        {"BLACKANDWHITE", make_pam(W, H, 1, 1, "BLACKANDWHITE", white), pbm, false, {}},
        {"BLACKANDWHITE_ALPHA", make_pam(W, H, 2, 1, "BLACKANDWHITE_ALPHA", with_alpha(white, 1, 1)), pbm, true, {}},
        {"BLACKANDWHITE, DirectColor", make_pam(W, H, 1, 1, "BLACKANDWHITE", white), pbm, false, {"-di"}},
        {"GRAYSCALE", make_pam(W, H, 1, 200, "GRAYSCALE", grey8), make_pgm(W, H, 200, grey8, false), false, {}},
        {"GRAYSCALE 16-bit", make_pam(W, H, 1, 1000, "GRAYSCALE", grey16), make_pgm(W, H, 1000, grey16, false),
         false, {"-ps", "12"}},
        {"GRAYSCALE_ALPHA", make_pam(W, H, 2, 200, "GRAYSCALE_ALPHA", with_alpha(grey8, 1, 200)),
         make_pgm(W, H, 200, grey8, false), true, {}},
        {"GRAYSCALE_ALPHA 16-bit", make_pam(W, H, 2, 1000, "GRAYSCALE_ALPHA", with_alpha(grey16, 1, 1000)),
         make_pgm(W, H, 1000, grey16, false), true, {}},
        {"GRAYSCALE maxval 1 stays greyscale", make_pam(W, H, 1, 1, "GRAYSCALE", white),
         make_pgm(W, H, 1, white, false), false, {}},
        {"RGB", make_pam(W, H, 3, 255, "RGB", rgb8), make_ppm(W, H, 255, rgb8, false), false, {}},
        {"RGB 16-bit", make_pam(W, H, 3, 65535, "RGB", rgb16), make_ppm(W, H, 65535, rgb16, false), false, {}},
        {"RGB, too many colours", make_pam(W, H, 3, 65535, "RGB", rgb16), make_ppm(W, H, 65535, rgb16, false), false,
         {"-ps", "2"}},
        {"RGB_ALPHA", make_pam(W, H, 4, 255, "RGB_ALPHA", with_alpha(rgb8, 3, 255)), make_ppm(W, H, 255, rgb8, false),
         true, {}},
        {"RGB_ALPHA 16-bit, DirectColor", make_pam(W, H, 4, 65535, "RGB_ALPHA", with_alpha(rgb16, 3, 65535)),
         make_ppm(W, H, 65535, rgb16, false), true, {"-di"}},
        {"BLACKANDWHITE maxval 255, samples 0 and 255", make_pam(W, H, 1, 255, "BLACKANDWHITE", bw255),
         make_pgm(W, H, 255, bw255, false), false, {}, bw_notice},
        {"BLACKANDWHITE maxval 255, samples 0 and 1", make_pam(W, H, 1, 255, "BLACKANDWHITE", bw01),
         make_pgm(W, H, 255, bw01, false), false, {"-in"}, bw_notice},
        {"BLACKANDWHITE_ALPHA maxval 1000", make_pam(W, H, 2, 1000, "BLACKANDWHITE_ALPHA", with_alpha(grey16, 1, 1000)),
         make_pgm(W, H, 1000, grey16, false), true, {},
         "toxwd: BLACKANDWHITE_ALPHA with maxval 1000 read as greyscale (0 black, 1000 white)\n"},
        {"CMYK", make_pam(W, H, 4, 255, "CMYK", ink8), make_ppm(W, H, 255, cmyk_as_rgb(ink8, 255), false), false, {}},
        {"CMYK 16-bit", make_pam(W, H, 4, 65535, "CMYK", ink16), make_ppm(W, H, 65535, cmyk_as_rgb(ink16, 65535), false),
         false, {}},
        {"CMYK maxval 1000, too many colours", make_pam(W, H, 4, 1000, "CMYK", ink1000),
         make_ppm(W, H, 1000, cmyk_as_rgb(ink1000, 1000), false), false, {"-ps", "3"}},
        {"CMYK_ALPHA", make_pam(W, H, 5, 255, "CMYK_ALPHA", with_alpha(ink8, 4, 255)),
         make_ppm(W, H, 255, cmyk_as_rgb(ink8, 255), false), true, {}},
        {"CMYK_ALPHA maxval 1000, DirectColor", make_pam(W, H, 5, 1000, "CMYK_ALPHA", with_alpha(ink1000, 4, 1000)),
         make_ppm(W, H, 1000, cmyk_as_rgb(ink1000, 1000), false), true, {"-di"}},
        {"no TUPLTYPE, depth 1", make_pam(W, H, 1, 200, "", grey8), make_pgm(W, H, 200, grey8, false), false, {}},
        {"no TUPLTYPE, depth 3", make_pam(W, H, 3, 255, "", rgb8), make_ppm(W, H, 255, rgb8, false), false, {}},
    };
}

// The dump without its name: header fields but header_size, then all that
// follows the name.
std::string without_name(const std::string& dump) {
    dump_view d = parse_dump(dump);
    return dump.substr(4, 96) + dump.substr(d.field[f_header_size]);
}

TEST(Pam, EachTupleTypeGivesTheDumpOfItsTwin) {
    int k = 0;
    for (const twin_case& c : twin_cases()) {
        const std::string pam_path = temp_file(c.pam, "pam" + std::to_string(k));
        const std::string twin_path = temp_file(c.twin, "twin" + std::to_string(k++));
        for (feed how : {feed::file, feed::pipe}) {
            std::vector<std::string> pam_args = c.args, twin_args = c.args;
            run_result p, t;
            if (how == feed::file) {
                pam_args.push_back(pam_path);
                twin_args.push_back(twin_path);
                p = run_toxwd(pam_args, "", feed::none);
                t = run_toxwd(twin_args, "", feed::none);
            } else {
                p = run_toxwd(pam_args, c.pam, feed::pipe);
                t = run_toxwd(twin_args, c.twin, feed::pipe);
            }
            const char* from = how == feed::file ? "file" : "pipe";
            ASSERT_EQ(p.status, 0) << c.what << " from a " << from << ": " << p.err;
            ASSERT_EQ(t.status, 0) << c.what << ": " << t.err;
            EXPECT_EQ(parse_dump(p.out).name, how == feed::file ? pam_path : "stdin") << c.what;
            EXPECT_EQ(without_name(p.out), without_name(t.out)) << c.what << " from a " << from;
            // Each notice comes once, before the converter's own messages.
            EXPECT_EQ(p.err, c.notice + (c.alpha ? "toxwd: alpha channel ignored\n" : "") + t.err) << c.what;
        }
    }
}

TEST(Pam, QuietSilencesTheAlphaNotice) {
    const std::string img = make_pam(2, 1, 2, 255, "GRAYSCALE_ALPHA", {1, 2, 3, 4});
    run_result r = run_toxwd({"-quiet"}, img);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(parse_dump(r.out).rows, std::string("\x01\x03", 2));
}

// ImageMagick decodes both the PAM and our dump of it, to plain 8-bit PPM;
// the pixels must agree. Skipped where ImageMagick is not installed.
TEST(Pam, AnIndependentReaderSeesThePamsPixelsInTheDump) {
    const char* im = "/usr/bin/convert-im6.q16";
    if (run_child({"/bin/sh", "-c", std::string("test -x ") + im}).status != 0)
        GTEST_SKIP() << "ImageMagick is not installed";
    auto decode = [&](const std::string& path) {
        run_result r = run_child({im, path, "-depth", "8", "-compress", "none", "ppm:-"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::string pixels;
        std::size_t at = 0;
        int header_tokens = 0;  // P3, width, height, maxval
        while (at < r.out.size()) {
            std::size_t eol = r.out.find('\n', at);
            if (eol == std::string::npos) eol = r.out.size();
            std::string line = r.out.substr(at, eol - at);
            at = eol + 1;
            if (line.empty() || line[0] == '#') continue;
            if (header_tokens < 4) {
                for (std::size_t i = 0; i < line.size();) {
                    while (i < line.size() && line[i] == ' ') ++i;
                    if (i == line.size()) break;
                    ++header_tokens;
                    while (i < line.size() && line[i] != ' ') ++i;
                }
                continue;
            }
            pixels += line + " ";
        }
        return pixels;
    };
    std::vector<unsigned> rgb;
    for (unsigned i = 0; i < 20; ++i) rgb.insert(rgb.end(), {i * 13 % 256, 255 - i * 9, i * i % 256});
    std::vector<unsigned> grey(rgb.begin(), rgb.begin() + 20);
    std::vector<unsigned> bw;
    for (unsigned i = 0; i < 20; ++i) bw.push_back(i % 3 == 0);
    // ImageMagick reads no StaticGray dump deeper than 1 bit, so greys are
    // checked in DirectColor.
    struct independent_case {
        std::string image;
        std::vector<std::string> visuals;
    };
    const independent_case cases[] = {
        {make_pam(10, 2, 4, 255, "RGB_ALPHA", with_alpha(rgb, 3, 255)), {"", "-di"}},
        {make_pam(10, 2, 2, 255, "GRAYSCALE_ALPHA", with_alpha(grey, 1, 255)), {"-di"}},
        {make_pam(10, 2, 1, 1, "BLACKANDWHITE", bw), {"", "-di"}},
        {make_pam(10, 2, 2, 1, "BLACKANDWHITE_ALPHA", with_alpha(bw, 1, 1)), {"", "-di"}},
    };
    for (const auto& [img, visuals] : cases) {
        const std::string pam = temp_file(img);
        const std::string xwd = temp_dir() + "/independent.xwd";
        for (const std::string& visual : visuals) {
            std::vector<std::string> argv{TOXWD_BINARY, "-quiet"};
            if (!visual.empty()) argv.push_back(visual);
            argv.push_back(pam);
            ASSERT_EQ(run_child(argv, {.stdout_path = xwd}).status, 0);
            const std::string want = decode(pam);
            EXPECT_FALSE(want.empty());
            EXPECT_EQ(decode(xwd), want) << img.substr(0, 60) << " " << visual;
        }
    }
}

// PNM and PAM input that is wrong, through the program from a file and from a
// pipe: status 1, the one line, nothing on standard output.
TEST(Malformed, PnmAndPamFailCleanlyWithAPreciseMessage) {
    const std::string ok_top = "P7\nWIDTH 2\nHEIGHT 1\n";
    struct bad_case {
        std::string input;
        std::string message;  // after "toxwd: stdin: "
    };
    const bad_case cases[] = {
        // PNM: magic number, header numbers, raster.
        {"", "empty input: expected a PBM, PGM, PPM or PAM image"},
        {"P", "bad magic number: not a PBM, PGM, PPM or PAM image"},
        {"P8 1 1 1\n", "bad magic number: not a PBM, PGM, PPM or PAM image"},
        {"\x89PNG\r\n", "bad magic number: not a PBM, PGM, PPM or PAM image"},
        {"P5", "header ends before the width (byte offset 2)"},
        {"P5 x 1 255\n", "width: expected a number at byte offset 3, found 'x'"},
        {"P5 -1 1 255\n", "width: expected a number at byte offset 3, found '-'"},
        {"P5 1 1 25x\n", "maxval: unexpected 'x' after the number at byte offset 9"},
        {"P5 99999999999 1 255\n", "width at byte offset 3 is too large: the limit is 2147483647"},
        {"P5 2147483648 1 255\n", "width at byte offset 3 is too large: the limit is 2147483647"},
        {"P5 0 1 255\n", "width is 0: a window dump cannot show an empty image"},
        {"P4 1 0\n", "height is 0: a window dump cannot show an empty image"},
        {"P5 1 1 0\n", "maxval 0 is out of range: it must be 1 to 65535"},
        {"P6 1 1 65536\n", "maxval 65536 is out of range: it must be 1 to 65535"},
        {"P5 2 2 255\n\x01\x02\x03", "truncated raster: the input ends at byte offset 14, in row 2 of 2"},
        {"P6 1 1 255", "truncated raster: the input ends at byte offset 10, in row 1 of 1"},
        {"P5 2 2 255\n", "truncated raster: the input ends at byte offset 11, in row 1 of 2"},
        {"P5 3 1 200\n\x01\xC9\x02", "sample 201 exceeds maxval 200 at row 1, column 2"},
        {std::string("P6 2 1 1000\n\x00\x01\x00\x02\x00\x03\x00\x04\x03\xE9\x00\x00", 24), "sample 1001 exceeds maxval 1000 at row 1, column 2"},
        {"P2 2 2 15 1 2 3 16", "sample 16 exceeds maxval 15 at row 2, column 2"},
        {"P2 1 1 15 99999999999999", "sample at byte offset 10 exceeds maxval 15 (row 1, column 1)"},
        {"P2 2 1 15 1 x", "unexpected 'x' in the raster at byte offset 12 (row 1, column 2)"},
        {"P3 2 1 15 1 2 3 4 5", "truncated raster: the input ends at byte offset 19, in row 1 of 1"},
        {"P1 3 1 102", "unexpected '2' in the raster at byte offset 9 (row 1, column 3)"},
        {"P1 3 2 101 1", "truncated raster: the input ends at byte offset 12, in row 2 of 2"},
        // PAM: the magic line.
        {"P7", "PAM header ends before ENDHDR, on line 1"},
        {"P7 332\n#XVVERSION\n", "PAM header line 1: unexpected '3' after the magic number P7"},
        // Keywords and values.
        {"P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\n", "PAM header ends before ENDHDR, on line 6"},
        {"P7\nWIDTH 2\n# a comment\n\nWIDTH 3\n", "PAM header line 5: WIDTH repeated (first given on line 2)"},
        {"P7\nwidth 2\n", "PAM header line 2: unknown keyword width"},
        {"P7\nWIDTH=2\n", "PAM header line 2: unexpected '=' after WIDTH"},
        {"P7\n-WIDTH 2\n", "PAM header line 2: expected a keyword, found '-'"},
        {"P7\n" + std::string(40, 'X') + "\n", "PAM header line 2: unknown keyword " + std::string(32, 'X') + "..."},
        {"P7\nWIDTH\n", "PAM header line 2: WIDTH: expected a number, found the end of the line"},
        {"P7\nWIDTH -2\n", "PAM header line 2: WIDTH: expected a number, found '-'"},
        {"P7\nWIDTH 2 3\n", "PAM header line 2: unexpected '3' after WIDTH 2"},
        {"P7\nWIDTH 2 # two\n", "PAM header line 2: unexpected '#' after WIDTH 2"},
        {"P7\nWIDTH 0\n", "PAM header line 2: WIDTH is 0: a window dump cannot show an empty image"},
        {"P7\nWIDTH 1\nHEIGHT 0\n", "PAM header line 3: HEIGHT is 0: a window dump cannot show an empty image"},
        {"P7\nWIDTH 2147483648\n", "PAM header line 2: WIDTH 2147483648 is too large: the limit is 2147483647"},
        {"P7\nHEIGHT 99999999999999999999999999999\n",
         "PAM header line 2: HEIGHT 999999999999999999999999... is too large: the limit is 2147483647"},
        // A number of exactly as many digits as messages show is shown whole, in both headers.
        {"P5 1 1 123456789012345678901234\n", "maxval 123456789012345678901234 is out of range: it must be 1 to 65535"},
        {"P7\nWIDTH 123456789012345678901234\n",
         "PAM header line 2: WIDTH 123456789012345678901234 is too large: the limit is 2147483647"},
        {ok_top + "MAXVAL 0\n", "PAM header line 4: MAXVAL 0 is out of range: it must be 1 to 65535"},
        {ok_top + "MAXVAL 65536\n", "PAM header line 4: MAXVAL 65536 is out of range: it must be 1 to 65535"},
        {ok_top + "TUPLTYPE\n", "PAM header line 4: TUPLTYPE has no value"},
        {ok_top + "TUPLTYPE " + std::string(70, 'A') + "\n",
         "PAM header line 4: TUPLTYPE is too long: no tuple type this reader knows is longer than 64 characters"},
        {ok_top + "DEPTH 1\nMAXVAL 255\nENDHDR junk\n", "PAM header line 6: unexpected 'j' after ENDHDR"},
        // Lines missing.
        {"P7\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\nab", "PAM header has no WIDTH line"},
        {"P7\nWIDTH 2\nDEPTH 1\nMAXVAL 255\nENDHDR\nab", "PAM header has no HEIGHT line"},
        {ok_top + "MAXVAL 255\nENDHDR\nab", "PAM header has no DEPTH line"},
        {ok_top + "DEPTH 1\nENDHDR\nab", "PAM header has no MAXVAL line"},
        // Tuple types and depths.
        {pam_header(2, 1, 3, 255, "GRAYSCALE") + "abcdef",
         "PAM header line 4: DEPTH 3 does not fit tuple type GRAYSCALE, which has depth 1"},
        {pam_header(2, 1, 1, 255, "RGB") + "ab", "PAM header line 4: DEPTH 1 does not fit tuple type RGB, which has depth 3"},
        {pam_header(2, 1, 3, 255, "RGB_ALPHA") + "abcdef",
         "PAM header line 4: DEPTH 3 does not fit tuple type RGB_ALPHA, which has depth 4"},
        {pam_header(2, 1, 5, 255, "CMYK") + "abcdefghij", "PAM header line 4: DEPTH 5 does not fit tuple type CMYK, which has depth 4"},
        {pam_header(2, 1, 4, 255, "CMYK_ALPHA") + "abcdefgh",
         "PAM header line 4: DEPTH 4 does not fit tuple type CMYK_ALPHA, which has depth 5"},
        {pam_header(2, 1, 4, 255, "CMYKA") + "abcdefgh",
         "PAM header line 6: tuple type 'CMYKA' is not supported: it must be BLACKANDWHITE, GRAYSCALE, RGB or CMYK, each with or "
         "without _ALPHA"},
        {ok_top + "DEPTH 4\nMAXVAL 255\nTUPLTYPE RGB\nTUPLTYPE _ALPHA\nENDHDR\n",
         "PAM header line 6: tuple type 'RGB _ALPHA' is not supported: it must be BLACKANDWHITE, GRAYSCALE, RGB or CMYK, each with or "
         "without _ALPHA"},
        // Depths with more than one meaning say which lines would make them readable.
        {pam_header(2, 1, 4, 255, "") + "abcdefgh",
         "PAM header line 4: DEPTH 4 without a TUPLTYPE is not understood: a line TUPLTYPE RGB_ALPHA or TUPLTYPE CMYK before ENDHDR "
         "would make it readable"},
        {pam_header(2, 1, 2, 255, "") + "abcd",
         "PAM header line 4: DEPTH 2 without a TUPLTYPE is not understood: a line TUPLTYPE BLACKANDWHITE_ALPHA or TUPLTYPE "
         "GRAYSCALE_ALPHA before ENDHDR would make it readable"},
        {pam_header(1, 1, 5, 255, "") + "abcde",
         "PAM header line 4: DEPTH 5 without a TUPLTYPE is not understood: a line TUPLTYPE CMYK_ALPHA before ENDHDR would make it "
         "readable"},
        {pam_header(1, 1, 6, 255, "") + "abcdef",
         "PAM header line 4: DEPTH 6 without a TUPLTYPE: only depth 1 (greyscale) and 3 (colour) are understood"},
        {pam_header(2, 1, 0, 255, "") + "", "PAM header line 4: DEPTH 0 without a TUPLTYPE: only depth 1 (greyscale) and 3 (colour) are understood"},
        // The raster: every way of reading it.
        {pam_header(2, 2, 1, 255, "GRAYSCALE") + "abc",
         "truncated raster: the input ends at byte offset 68, in row 2 of 2"},
        {pam_header(2, 1, 3, 255, "RGB"), "truncated raster: the input ends at byte offset 59, in row 1 of 1"},
        {pam_header(2, 2, 4, 255, "RGB_ALPHA") + "abcdefghijklm",
         "truncated raster: the input ends at byte offset 78, in row 2 of 2"},
        {pam_header(9, 2, 1, 1, "BLACKANDWHITE") + std::string(17, '\1'),
         "truncated raster: the input ends at byte offset 84, in row 2 of 2"},
        {pam_header(3, 1, 1, 200, "GRAYSCALE") + "\x01\xC9\x02", "sample 201 exceeds maxval 200 at row 1, column 2"},
        {pam_header(2, 2, 2, 1000, "GRAYSCALE_ALPHA") + std::string("\0\1\0\1\0\1\0\1\0\1\0\1\0\2\x03\xE9", 16),
         "sample 1001 exceeds maxval 1000 at row 2, column 2"},
        {pam_header(3, 1, 1, 1, "BLACKANDWHITE") + std::string("\1\0\2", 3), "sample 2 exceeds maxval 1 at row 1, column 3"},
        // Black-and-white greys and ink are checked against maxval as well.
        {pam_header(2, 1, 1, 200, "BLACKANDWHITE") + std::string("\0\xC9", 2), "sample 201 exceeds maxval 200 at row 1, column 2"},
        {pam_header(2, 1, 2, 3, "BLACKANDWHITE_ALPHA") + "\3\3\3\4", "sample 4 exceeds maxval 3 at row 1, column 2"},
        {pam_header(2, 2, 4, 255, "CMYK") + "abcdefghijklm",
         "truncated raster: the input ends at byte offset 73, in row 2 of 2"},
        {pam_header(2, 1, 4, 1000, "CMYK") + std::string("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x03\xE9", 16),
         "sample 1001 exceeds maxval 1000 at row 1, column 2"},
        {pam_header(1, 2, 5, 200, "CMYK_ALPHA") + std::string("\0\0\0\0\0\1\2\3\4\xC9", 10),
         "sample 201 exceeds maxval 200 at row 2, column 1"},
    };
    for (const auto& c : cases) {
        for (feed how : {feed::file, feed::pipe}) {
            run_result r = run_toxwd({}, c.input, how);
            const char* from = how == feed::file ? "file" : "pipe";
            EXPECT_EQ(r.status, 1) << c.input << " from a " << from;
            EXPECT_EQ(r.err, "toxwd: stdin: " + c.message + "\n") << "input: " << c.input << " from a " << from;
            EXPECT_TRUE(r.out.empty()) << c.input;
        }
    }
}

TEST(PamReader, GreyAndColourStayInTheirFileTheOthersAreConvertedIntoMemory) {
    struct keep_case {
        std::string image;
        int format;
        pnm_sample_form form;
        bool stays;
        std::string raster;
    };
    const keep_case cases[] = {
        {make_pam(2, 1, 1, 255, "GRAYSCALE", {7, 9}), RPGM_FORMAT, pnm_sample_form::grey8, true, "\x07\x09"},
        {make_pam(1, 1, 3, 65535, "RGB", {1, 2, 3}), RPPM_FORMAT, pnm_sample_form::rgb16, true,
         std::string("\0\1\0\2\0\3", 6)},
        {make_pam(1, 1, 4, 255, "RGB_ALPHA", {1, 2, 3, 4}), RPPM_FORMAT, pnm_sample_form::rgb8, false, "\x01\x02\x03"},
        {make_pam(2, 1, 2, 300, "GRAYSCALE_ALPHA", {258, 1, 3, 300}), RPGM_FORMAT, pnm_sample_form::grey16, false,
         std::string("\1\2\0\3", 4)},
        {make_pam(10, 1, 1, 1, "BLACKANDWHITE", {0, 1, 1, 1, 1, 1, 1, 0, 1, 0}), RPBM_FORMAT, pnm_sample_form::bits, false,
         "\x81\x40"},
        // Greys in black-and-white clothing are a raw PGM raster as they stand.
        {make_pam(3, 1, 1, 255, "BLACKANDWHITE", {0, 255, 1}), RPGM_FORMAT, pnm_sample_form::grey8, true, std::string("\0\xFF\1", 3)},
        {make_pam(1, 1, 2, 256, "BLACKANDWHITE_ALPHA", {256, 7}), RPGM_FORMAT, pnm_sample_form::grey16, false,
         std::string("\1\0", 2)},
        // Ink becomes colour at the same maxval: white paper, full black, a red.
        {make_pam(3, 1, 4, 255, "CMYK", {0, 0, 0, 0, 9, 8, 7, 255, 0, 255, 255, 0}), RPPM_FORMAT, pnm_sample_form::rgb8,
         false, std::string("\xFF\xFF\xFF\0\0\0\xFF\0\0", 9)},
        {make_pam(1, 1, 5, 1000, "CMYK_ALPHA", {500, 0, 1000, 500, 3}), RPPM_FORMAT, pnm_sample_form::rgb16, false,
         std::string("\x00\xFA\x01\xF4\x00\x00", 6)},
    };
    for (const auto& c : cases) {
        for (source from : both_sources) {
            read_outcome r = read_image(c.image, from);
            ASSERT_TRUE(r.ok) << r.error;
            EXPECT_EQ(r.format, c.format);
            EXPECT_EQ(r.form, c.form);
            EXPECT_EQ(r.kept_in_file, from == source::file && c.stays) << c.image;
            EXPECT_EQ(r.raster, c.raster) << c.image;
        }
    }
}

TEST(PamReader, InkBecomesTheRoundedColourAtEveryMaxval) {
    // Each colour sample is round((maxval - ink) * (maxval - K) / maxval),
    // worked out by hand: no ink, full ink, exact halves (maxval 2, 254) that
    // round up, and a third of black. Maxvals of every kind: 1, odd, even,
    // powers of two and their neighbours, both sample sizes.
    struct ink_case {
        unsigned maxval;
        std::vector<unsigned> cmyk;
        std::vector<unsigned> rgb;
    };
    const ink_case cases[] = {
        {1, {0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0},
         {1, 1, 1, 0, 1, 1, 0, 1, 1, 1, 0, 1}},
        {2, {0, 0, 0, 0, 2, 1, 1, 0, 1, 1, 1, 1, 1, 1, 0, 0},
         {2, 2, 2, 0, 1, 1, 1, 1, 1, 1, 1, 2}},
        {3, {0, 0, 0, 0, 3, 2, 1, 0, 1, 1, 2, 1, 1, 1, 0, 1},
         {3, 3, 3, 0, 1, 2, 1, 1, 1, 1, 1, 2}},
        {7, {0, 0, 0, 0, 7, 6, 3, 0, 1, 3, 6, 3, 3, 1, 0, 2},
         {7, 7, 7, 0, 1, 4, 3, 2, 1, 3, 4, 5}},
        {100, {0, 0, 0, 0, 100, 99, 50, 0, 1, 50, 99, 50, 50, 1, 0, 33},
         {100, 100, 100, 0, 1, 50, 50, 25, 1, 34, 66, 67}},
        {254, {0, 0, 0, 0, 254, 253, 127, 0, 1, 127, 253, 127, 127, 1, 0, 84},
         {254, 254, 254, 0, 1, 127, 127, 64, 1, 85, 169, 170}},
        {255, {0, 0, 0, 0, 255, 254, 127, 0, 1, 127, 254, 127, 127, 1, 0, 85},
         {255, 255, 255, 0, 1, 128, 127, 64, 1, 85, 169, 170}},
        {256, {0, 0, 0, 0, 256, 255, 128, 0, 1, 128, 255, 128, 128, 1, 0, 85},
         {256, 256, 256, 0, 1, 128, 128, 64, 1, 86, 170, 171}},
        {1000, {0, 0, 0, 0, 1000, 999, 500, 0, 1, 500, 999, 500, 500, 1, 0, 333},
         {1000, 1000, 1000, 0, 1, 500, 500, 250, 1, 334, 666, 667}},
        {4097, {0, 0, 0, 0, 4097, 4096, 2048, 0, 1, 2048, 4096, 2048, 2048, 1, 0, 1365},
         {4097, 4097, 4097, 0, 1, 2049, 2048, 1025, 1, 1366, 2731, 2732}},
        {32768, {0, 0, 0, 0, 32768, 32767, 16384, 0, 1, 16384, 32767, 16384, 16384, 1, 0, 10922},
         {32768, 32768, 32768, 0, 1, 16384, 16384, 8192, 1, 10923, 21845, 21846}},
        {65534, {0, 0, 0, 0, 65534, 65533, 32767, 0, 1, 32767, 65533, 32767, 32767, 1, 0, 21844},
         {65534, 65534, 65534, 0, 1, 32767, 32767, 16384, 1, 21845, 43689, 43690}},
        {65535, {0, 0, 0, 0, 65535, 65534, 32767, 0, 1, 32767, 65534, 32767, 32767, 1, 0, 21845},
         {65535, 65535, 65535, 0, 1, 32768, 32767, 16384, 1, 21845, 43689, 43690}},
    };
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const ink_case& c = cases[k];
        // The twins above are made with cmyk_as_rgb: it must agree with these.
        EXPECT_EQ(cmyk_as_rgb(c.cmyk, c.maxval), c.rgb) << "maxval " << c.maxval;
        const bool alpha = k % 2 == 1;
        const int w = static_cast<int>(c.cmyk.size() / 4);
        const std::string img = alpha ? make_pam(w, 1, 5, c.maxval, "CMYK_ALPHA", with_alpha(c.cmyk, 4, c.maxval))
                                      : make_pam(w, 1, 4, c.maxval, "CMYK", c.cmyk);
        for (source from : both_sources) {
            read_outcome r = read_image(img, from);
            ASSERT_TRUE(r.ok) << r.error;
            EXPECT_EQ(r.maxval, c.maxval);
            EXPECT_EQ(r.raster, raw_samples(c.maxval, c.rgb)) << "maxval " << c.maxval;
        }
    }
}

}  // namespace
