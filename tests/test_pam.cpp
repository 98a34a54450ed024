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

// Packs samples the way a raw Netpbm raster holds them: one byte up to maxval 255, two bytes with
// the high byte first above that. The maxval alone decides the width, not the sample, so 3 at
// maxval 1000 becomes 00 03 and 1001 becomes 03 E9. No sample is checked against maxval.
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
    // The length of s must be a multiple of channels, and channels must not be 0: a partial last
    // pixel would make the copy run past the end of s, and a step of 0 would never finish.
    std::vector<unsigned> out;
    for (std::size_t i = 0; i < s.size(); i += channels) {
        out.insert(out.end(), s.begin() + static_cast<long>(i), s.begin() + static_cast<long>(i + channels));
        // i counts samples, not pixels. The first alpha is maxval itself, as i is 0 there. At
        // maxval 1 with one channel the values run 1, 0, 1, 0, so even a bilevel image gets both
        // opaque and transparent pixels.
        out.push_back(static_cast<unsigned>((i * 37 + maxval) % (maxval + 1)));
    }
    return out;
}

// Makes n repeatable samples from 0 to maxval without a random source; the square term keeps them
// from being a plain ramp. With maxval 200 and step 7, sample 2 is 14 + 4 = 18 and sample 12 is 84
// + 144 = 228, which wraps to 27. n must be at least 1, because the first and last elements are
// written unconditionally; with n = 1 the final 0 wins.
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
    // Works on whole groups of four samples and leaves out a shorter rest. The twins in twin_cases
    // are built with this function, so a mistake here would make wrong expectations; the
    // hand-worked table in the last test guards against that.
    std::vector<unsigned> rgb;
    // Adding m / 2 before the integer division turns truncation into rounding to nearest, with
    // exact halves going up. At maxval 2 with C = K = 1 the product is 1 and (1 + 1) / 2 gives 1,
    // where plain division would give 0. maxval must not be 0.
    const std::uint64_t m = maxval;
    for (std::size_t i = 0; i + 3 < cmyk.size(); i += 4)
        for (std::size_t c = 0; c < 3; ++c)
            rgb.push_back(static_cast<unsigned>(((m - cmyk[i + c]) * (m - cmyk[i + 3]) + m / 2) / m));
    return rgb;
}

// One row of the twin table: a PAM and a PNM image of the same pixels, whose dumps must be equal
// apart from the name. The row also says what the PAM run has to print beyond what the twin's run
// prints.
struct twin_case {
    const char* what;
    std::string pam;
    std::string twin;
    // True when the PAM has an alpha channel, so that the PAM run must print the alpha notice. The
    // twin has no such channel and its run is not expected to print it.
    bool alpha;
    // Options given to both runs of the row, so a difference between the dumps can only come from
    // the input format. Image paths are appended later, to copies.
    std::vector<std::string> args;
    std::string notice = "";  // a message of its own, before the alpha notice
};

// 11 x 3: bilevel rows end inside a byte.
constexpr int W = 11, H = 3;

// Builds the sample sets once and derives both images of a row from the same set. The alpha rows
// reuse the samples of the opaque ones through with_alpha, which leaves their twins unchanged.
std::vector<twin_case> twin_cases() {
    const std::size_t n = W * H;
    std::vector<int> black(n);
    std::vector<unsigned> white(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Integer division makes an uneven run of pixels: i = 0 to 7 gives 0, 1, 1, 1, 0, 0, 0, 1.
        // A swapped bit order or a shifted row is therefore likely to show, which a plain
        // alternation could hide.
        black[i] = static_cast<int>((i * 5 / 3) % 2);
        // PBM counts 1 as black while a PAM BLACKANDWHITE tuple counts 1 as white. The two vectors
        // are complements, so the PBM made from black and the PAM made from white show the same
        // picture.
        white[i] = 1u - static_cast<unsigned>(black[i]);
    }
    const auto grey8 = pattern(n, 200, 7);
    // A maxval above 255 makes two-byte samples, and 1000 leaves most of the 16-bit range unused,
    // so a reader that scaled by 65535 instead of the stated maxval would give another dump.
    const auto grey16 = pattern(n, 1000, 97);
    const auto rgb8 = pattern(3 * n, 255, 64);  // few colours: PseudoColor
    const auto rgb16 = pattern(3 * n, 65535, 4099);
    const std::string pbm = make_pbm(W, H, black, false);
    // Black-and-white samples as OpenCV writes them at maxval 255: 0 and 255,
    // or 0 and 1; both are greys of that maxval.
    std::vector<unsigned> bw255(n), bw01(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The twins of both sets are PGMs of maxval 255 with the very same numbers. In bw01 a 1
        // thus has to stay a nearly black grey; a reader that took it for white would fail that
        // row.
        bw255[i] = white[i] * 255;
        bw01[i] = white[i];
    }
    // The complete line with its newline, because standard error is compared as a whole. The row
    // with maxval 1000 spells out its own text, since the message names the tuple type and the
    // maxval.
    const std::string bw_notice = "toxwd: BLACKANDWHITE with maxval 255 read as greyscale (0 black, 255 white)\n";
    // Ink: a few colours (PseudoColor), and many at 16 bits and maxval 1000.
    std::vector<unsigned> ink8;
    ink8.reserve(4 * n);
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned k = static_cast<unsigned>(i % 4);
        // Four inks that repeat along the image. k = 0 gives 0, 255, 0, 0, which is magenta (255,
        // 0, 255). k = 1 gives 80, 195, 255, 40. k = 3 has K = 255, which must turn the pixel
        // black whatever the other three inks are.
        const unsigned cmyk[4] = {k * 80, 255 - k * 60, (k & 1) * 255, k == 3 ? 255u : k * 40};
        for (unsigned v : cmyk) ink8.push_back(v);
    }
    const auto ink16 = pattern(4 * n, 65535, 7919);
    const auto ink1000 = pattern(4 * n, 1000, 331);
    // Twins are chosen by how the PAM must be read, not by its tuple type alone: GRAYSCALE with
    // maxval 1 is paired with a PGM, not a PBM, and CMYK with a PPM of the same maxval. Only
    // depths 1 and 3 appear without a tuple type; other depths without one are expected to fail,
    // as the table of bad input below shows.
    return {
        {"BLACKANDWHITE", make_pam(W, H, 1, 1, "BLACKANDWHITE", white), pbm, false, {}},
        {"BLACKANDWHITE_ALPHA", make_pam(W, H, 2, 1, "BLACKANDWHITE_ALPHA", with_alpha(white, 1, 1)), pbm, true, {}},
        {"BLACKANDWHITE, DirectColor", make_pam(W, H, 1, 1, "BLACKANDWHITE", white), pbm, false, {"-di"}},
        {"GRAYSCALE", make_pam(W, H, 1, 200, "GRAYSCALE", grey8), make_pgm(W, H, 200, grey8, false), false, {}},
        {"GRAYSCALE 16-bit",
         make_pam(W, H, 1, 1000, "GRAYSCALE", grey16),
         make_pgm(W, H, 1000, grey16, false),
         false,
         {"-ps", "12"}},
        {"GRAYSCALE_ALPHA",
         make_pam(W, H, 2, 200, "GRAYSCALE_ALPHA", with_alpha(grey8, 1, 200)),
         make_pgm(W, H, 200, grey8, false),
         true,
         {}},
        {"GRAYSCALE_ALPHA 16-bit",
         make_pam(W, H, 2, 1000, "GRAYSCALE_ALPHA", with_alpha(grey16, 1, 1000)),
         make_pgm(W, H, 1000, grey16, false),
         true,
         {}},
        {"GRAYSCALE maxval 1 stays greyscale",
         make_pam(W, H, 1, 1, "GRAYSCALE", white),
         make_pgm(W, H, 1, white, false),
         false,
         {}},
        {"RGB", make_pam(W, H, 3, 255, "RGB", rgb8), make_ppm(W, H, 255, rgb8, false), false, {}},
        {"RGB 16-bit", make_pam(W, H, 3, 65535, "RGB", rgb16), make_ppm(W, H, 65535, rgb16, false), false, {}},
        {"RGB, too many colours",
         make_pam(W, H, 3, 65535, "RGB", rgb16),
         make_ppm(W, H, 65535, rgb16, false),
         false,
         {"-ps", "2"}},
        {"RGB_ALPHA",
         make_pam(W, H, 4, 255, "RGB_ALPHA", with_alpha(rgb8, 3, 255)),
         make_ppm(W, H, 255, rgb8, false),
         true,
         {}},
        {"RGB_ALPHA 16-bit, DirectColor",
         make_pam(W, H, 4, 65535, "RGB_ALPHA", with_alpha(rgb16, 3, 65535)),
         make_ppm(W, H, 65535, rgb16, false),
         true,
         {"-di"}},
        {"BLACKANDWHITE maxval 255, samples 0 and 255",
         make_pam(W, H, 1, 255, "BLACKANDWHITE", bw255),
         make_pgm(W, H, 255, bw255, false),
         false,
         {},
         bw_notice},
        {"BLACKANDWHITE maxval 255, samples 0 and 1",
         make_pam(W, H, 1, 255, "BLACKANDWHITE", bw01),
         make_pgm(W, H, 255, bw01, false),
         false,
         {"-in"},
         bw_notice},
        {"BLACKANDWHITE_ALPHA maxval 1000",
         make_pam(W, H, 2, 1000, "BLACKANDWHITE_ALPHA", with_alpha(grey16, 1, 1000)),
         make_pgm(W, H, 1000, grey16, false),
         true,
         {},
         "toxwd: BLACKANDWHITE_ALPHA with maxval 1000 read as greyscale (0 black, 1000 white)\n"},
        {"CMYK", make_pam(W, H, 4, 255, "CMYK", ink8), make_ppm(W, H, 255, cmyk_as_rgb(ink8, 255), false), false, {}},
        {"CMYK 16-bit",
         make_pam(W, H, 4, 65535, "CMYK", ink16),
         make_ppm(W, H, 65535, cmyk_as_rgb(ink16, 65535), false),
         false,
         {}},
        {"CMYK maxval 1000, too many colours",
         make_pam(W, H, 4, 1000, "CMYK", ink1000),
         make_ppm(W, H, 1000, cmyk_as_rgb(ink1000, 1000), false),
         false,
         {"-ps", "3"}},
        {"CMYK_ALPHA",
         make_pam(W, H, 5, 255, "CMYK_ALPHA", with_alpha(ink8, 4, 255)),
         make_ppm(W, H, 255, cmyk_as_rgb(ink8, 255), false),
         true,
         {}},
        {"CMYK_ALPHA maxval 1000, DirectColor",
         make_pam(W, H, 5, 1000, "CMYK_ALPHA", with_alpha(ink1000, 4, 1000)),
         make_ppm(W, H, 1000, cmyk_as_rgb(ink1000, 1000), false),
         true,
         {"-di"}},
        {"no TUPLTYPE, depth 1", make_pam(W, H, 1, 200, "", grey8), make_pgm(W, H, 200, grey8, false), false, {}},
        {"no TUPLTYPE, depth 3", make_pam(W, H, 3, 255, "", rgb8), make_ppm(W, H, 255, rgb8, false), false, {}},
    };
}

// The dump without its name: header fields but header_size, then all that
// follows the name.
std::string without_name(const std::string& dump) {
    // The name has to go because the files of a pair have different paths, and header_size goes
    // with it because it grows with the name. The first four bytes hold that field, the next 96
    // complete the fixed 100-byte XWD header, and header_size is the offset at which the name has
    // ended.
    dump_view d = parse_dump(dump);
    return dump.substr(4, 96) + dump.substr(d.field[f_header_size]);
}

TEST(Pam, EachTupleTypeGivesTheDumpOfItsTwin) {
    // Numbers the pairs of temporary files. Only the second use increments it, so both files of a
    // row get the same number, as in pam0 and twin0, and no row overwrites the files of another.
    int k = 0;
    for (const twin_case& c : twin_cases()) {
        const std::string pam_path = temp_file(c.pam, "pam" + std::to_string(k));
        const std::string twin_path = temp_file(c.twin, "twin" + std::to_string(k++));
        for (feed how : {feed::file, feed::pipe}) {
            // Fresh copies for each way of feeding: the file run appends a path, and that path
            // must not reach the pipe run, which has to read standard input.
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
            // A failed run has no dump to parse, so the test stops here instead of going on to
            // parse_dump. The message carries the program's own error text.
            ASSERT_EQ(p.status, 0) << c.what << " from a " << from << ": " << p.err;
            ASSERT_EQ(t.status, 0) << c.what << ": " << t.err;
            // The name is compared here on its own because without_name removes it from the
            // comparison below: the path as given on the command line, or stdin for a pipe.
            EXPECT_EQ(parse_dump(p.out).name, how == feed::file ? pam_path : "stdin") << c.what;
            EXPECT_EQ(without_name(p.out), without_name(t.out)) << c.what << " from a " << from;
            // Each notice comes once, before the converter's own messages.
            EXPECT_EQ(p.err, c.notice + (c.alpha ? "toxwd: alpha channel ignored\n" : "") + t.err) << c.what;
        }
    }
}

TEST(Pam, QuietSilencesTheAlphaNotice) {
    // Two pixels, grey 1 with alpha 2 and grey 3 with alpha 4. The expected rows hold just 1 and
    // 3, so the option may silence the notice but must not change how the alpha is dropped.
    const std::string img = make_pam(2, 1, 2, 255, "GRAYSCALE_ALPHA", {1, 2, 3, 4});
    run_result r = run_toxwd({"-quiet"}, img);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(parse_dump(r.out).rows, std::string("\x01\x03", 2));
}

// ImageMagick decodes both the PAM and our dump of it, to plain 8-bit PPM;
// the pixels must agree. Skipped where ImageMagick is not installed.
TEST(Pam, AnIndependentReaderSeesThePamsPixelsInTheDump) {
    // The path is fixed, so an ImageMagick installed elsewhere or under another name also leads to
    // a skip.
    const char* im = "/usr/bin/convert-im6.q16";
    if (run_child({"/bin/sh", "-c", std::string("test -x ") + im}).status != 0)
        GTEST_SKIP() << "ImageMagick is not installed";
    // Returns the pixels of an image as decimal text, without the PPM header. The PAM and its dump
    // both go through this same conversion, so their texts can be compared directly.
    auto decode = [&](const std::string& path) {
        run_result r = run_child({im, path, "-depth", "8", "-compress", "none", "ppm:-"});
        // Has to be an EXPECT: a fatal ASSERT returns without a value and so cannot be used in a
        // lambda that returns a string. After a failure the function goes on with whatever output
        // there was.
        EXPECT_EQ(r.status, 0) << r.err;
        std::string pixels;
        std::size_t at = 0;
        int header_tokens = 0;  // P3, width, height, maxval
        while (at < r.out.size()) {
            std::size_t eol = r.out.find('\n', at);
            // A last line without a newline still counts; at then moves past the end and the loop
            // stops.
            if (eol == std::string::npos) eol = r.out.size();
            std::string line = r.out.substr(at, eol - at);
            at = eol + 1;
            if (line.empty() || line[0] == '#') continue;
            // Counts header words until four have been seen, however they are spread over lines:
            // P3, then 10 2, then 255 brings the count to 1, 3 and 4. A header line is dropped
            // whole, so this relies on the pixels starting on a new line after maxval.
            if (header_tokens < 4) {
                for (std::size_t i = 0; i < line.size();) {
                    while (i < line.size() && line[i] == ' ') ++i;
                    if (i == line.size()) break;
                    ++header_tokens;
                    while (i < line.size() && line[i] != ' ') ++i;
                }
                continue;
            }
            // The space keeps the last number of one line apart from the first of the next; 12 and
            // 34 must not become 1234.
            pixels += line + " ";
        }
        return pixels;
    };
    std::vector<unsigned> rgb;
    // Twenty pixels, enough for a 10 x 2 image. Green falls from 255 to 84 and never goes below 0,
    // so the unsigned subtraction does not wrap.
    for (unsigned i = 0; i < 20; ++i) rgb.insert(rgb.end(), {i * 13 % 256, 255 - i * 9, i * i % 256});
    // The first 20 samples of the colour image taken as greys, so their order has no meaning as a
    // picture; only their variety matters.
    std::vector<unsigned> grey(rgb.begin(), rgb.begin() + 20);
    std::vector<unsigned> bw;
    // Every third pixel is 1, which is white in a PAM: pixels 0, 3, 6 and so on.
    for (unsigned i = 0; i < 20; ++i) bw.push_back(i % 3 == 0);
    // ImageMagick reads no StaticGray dump deeper than 1 bit, so greys are
    // checked in DirectColor.
    struct independent_case {
        std::string image;
        // Options to try one after another on the same image. An empty string stands for a run
        // without an option and is not put on the command line.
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
        // One dump file serves all runs. This works because each dump is decoded before the next
        // run writes to the same path.
        const std::string xwd = temp_dir() + "/independent.xwd";
        for (const std::string& visual : visuals) {
            std::vector<std::string> argv{TOXWD_BINARY, "-quiet"};
            if (!visual.empty()) argv.push_back(visual);
            argv.push_back(pam);
            ASSERT_EQ(run_child(argv, {.stdout_path = xwd}).status, 0);
            const std::string want = decode(pam);
            // Without this, two conversions that both gave no pixels would compare equal and the
            // test would pass without having looked at anything.
            EXPECT_FALSE(want.empty());
            // The failure message shows only the first 60 characters of the image, which identify
            // it by its header text instead of printing the whole binary file.
            EXPECT_EQ(decode(xwd), want) << img.substr(0, 60) << " " << visual;
        }
    }
}

// PNM and PAM input that is wrong, through the program from a file and from a
// pipe: status 1, the one line, nothing on standard output.
TEST(Malformed, PnmAndPamFailCleanlyWithAPreciseMessage) {
    const std::string ok_top = "P7\nWIDTH 2\nHEIGHT 1\n";
    struct bad_case {
        // Complete bytes of the input. Inputs with zero bytes are built with an explicit length,
        // since a plain literal would end at the first zero.
        std::string input;
        // The expected message without its newline, made from the same pm_text entries the library
        // header declares, so a reworded message needs no change here but a wrong number or word
        // in it does fail.
        std::string line;
    };
    const bad_case cases[] = {
        // PNM: magic number, header numbers, raster.
        {"", failure_line(pm_text::empty_input, "stdin")},
        {"P", failure_line(pm_text::bad_magic, "stdin")},
        {"P8 1 1 1\n", failure_line(pm_text::bad_magic, "stdin")},
        {"\x89PNG\r\n", failure_line(pm_text::bad_magic, "stdin")},
        {"P5", failure_line(pm_text::header_ends, "stdin", "width", 2ull)},
        {"P5 x 1 255\n", failure_line(pm_text::header_not_number, "stdin", "width", 3ull, "'x'")},
        {"P5 -1 1 255\n", failure_line(pm_text::header_not_number, "stdin", "width", 3ull, "'-'")},
        {"P5 1 1 25x\n", failure_line(pm_text::header_after_number, "stdin", "maxval", "'x'", 9ull)},
        {"P5 99999999999 1 255\n",
         failure_line(pm_text::header_number_too_large, "stdin", "width", 3ull, 2147483647ul)},
        {"P5 2147483648 1 255\n", failure_line(pm_text::header_number_too_large, "stdin", "width", 3ull, 2147483647ul)},
        {"P5 0 1 255\n", failure_line(pm_text::empty_image, "stdin", "width")},
        {"P4 1 0\n", failure_line(pm_text::empty_image, "stdin", "height")},
        {"P5 1 1 0\n", failure_line(pm_text::maxval_range, "stdin", "0", 65535u)},
        {"P6 1 1 65536\n", failure_line(pm_text::maxval_range, "stdin", "65536", 65535u)},
        {"P5 2 2 255\n\x01\x02\x03", failure_line(pm_text::truncated_raster, "stdin", 14ull, 2ull, 2u)},
        {"P6 1 1 255", failure_line(pm_text::truncated_raster, "stdin", 10ull, 1ull, 1u)},
        {"P5 2 2 255\n", failure_line(pm_text::truncated_raster, "stdin", 11ull, 1ull, 2u)},
        {"P5 3 1 200\n\x01\xC9\x02", failure_line(pm_text::sample_above_maxval, "stdin", 201u, 200u, 1ull, 2ull)},
        {std::string("P6 2 1 1000\n\x00\x01\x00\x02\x00\x03\x00\x04\x03\xE9\x00\x00", 24),
         failure_line(pm_text::sample_above_maxval, "stdin", 1001u, 1000u, 1ull, 2ull)},
        {"P2 2 2 15 1 2 3 16", failure_line(pm_text::sample_above_maxval, "stdin", 16u, 15u, 2ull, 2ull)},
        {"P2 1 1 15 99999999999999", failure_line(pm_text::plain_sample_too_long, "stdin", 10ull, 15u, 1ull, 1ull)},
        {"P2 2 1 15 1 x", failure_line(pm_text::plain_unexpected, "stdin", "'x'", 12ull, 1ull, 2ull)},
        {"P3 2 1 15 1 2 3 4 5", failure_line(pm_text::truncated_raster, "stdin", 19ull, 1ull, 1u)},
        {"P1 3 1 102", failure_line(pm_text::plain_unexpected, "stdin", "'2'", 9ull, 1ull, 3ull)},
        {"P1 3 2 101 1", failure_line(pm_text::truncated_raster, "stdin", 12ull, 2ull, 2u)},
        // PAM: the magic line.
        {"P7", failure_line(pm_text::pam_ends, "stdin", 1u)},
        {"P7 332\n#XVVERSION\n", failure_line(pm_text::pam_unexpected, "stdin", 1u, "'3'", "the magic number P7")},
        // Keywords and values.
        {"P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\n", failure_line(pm_text::pam_ends, "stdin", 6u)},
        {"P7\nWIDTH 2\n# a comment\n\nWIDTH 3\n", failure_line(pm_text::pam_repeated, "stdin", 5u, "WIDTH", 2u)},
        {"P7\nwidth 2\n", failure_line(pm_text::pam_unknown_keyword, "stdin", 2u, "width")},
        {"P7\nWIDTH=2\n", failure_line(pm_text::pam_unexpected, "stdin", 2u, "'='", "WIDTH")},
        {"P7\n-WIDTH 2\n", failure_line(pm_text::pam_expected_keyword, "stdin", 2u, "'-'")},
        {"P7\n" + std::string(40, 'X') + "\n",
         failure_line(pm_text::pam_unknown_keyword, "stdin", 2u, (std::string(32, 'X') + "...").c_str())},
        {"P7\nWIDTH\n", failure_line(pm_text::pam_not_number, "stdin", 2u, "WIDTH", "the end of the line")},
        {"P7\nWIDTH -2\n", failure_line(pm_text::pam_not_number, "stdin", 2u, "WIDTH", "'-'")},
        {"P7\nWIDTH 2 3\n", failure_line(pm_text::pam_unexpected, "stdin", 2u, "'3'", "WIDTH 2")},
        {"P7\nWIDTH 2 # two\n", failure_line(pm_text::pam_unexpected, "stdin", 2u, "'#'", "WIDTH 2")},
        {"P7\nWIDTH 0\n", failure_line(pm_text::pam_empty_image, "stdin", 2u, "WIDTH")},
        {"P7\nWIDTH 1\nHEIGHT 0\n", failure_line(pm_text::pam_empty_image, "stdin", 3u, "HEIGHT")},
        {"P7\nWIDTH 2147483648\n",
         failure_line(pm_text::pam_too_large, "stdin", 2u, "WIDTH", "2147483648", 2147483647u)},
        {"P7\nHEIGHT 99999999999999999999999999999\n",
         failure_line(pm_text::pam_too_large, "stdin", 2u, "HEIGHT", "999999999999999999999999...", 2147483647u)},
        // A number of exactly as many digits as messages show is shown whole, in both headers.
        {"P5 1 1 123456789012345678901234\n",
         failure_line(pm_text::maxval_range, "stdin", "123456789012345678901234", 65535u)},
        {"P7\nWIDTH 123456789012345678901234\n",
         failure_line(pm_text::pam_too_large, "stdin", 2u, "WIDTH", "123456789012345678901234", 2147483647u)},
        {ok_top + "MAXVAL 0\n", failure_line(pm_text::pam_maxval_range, "stdin", 4u, "0")},
        {ok_top + "MAXVAL 65536\n", failure_line(pm_text::pam_maxval_range, "stdin", 4u, "65536")},
        {ok_top + "TUPLTYPE\n", failure_line(pm_text::pam_tupltype_empty, "stdin", 4u)},
        {ok_top + "TUPLTYPE " + std::string(70, 'A') + "\n",
         failure_line(pm_text::pam_tupltype_too_long, "stdin", 4u, std::size_t{64})},
        {ok_top + "DEPTH 1\nMAXVAL 255\nENDHDR junk\n",
         failure_line(pm_text::pam_unexpected, "stdin", 6u, "'j'", "ENDHDR")},
        // Lines missing.
        {"P7\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\nab", failure_line(pm_text::pam_no_line, "stdin", "WIDTH")},
        {"P7\nWIDTH 2\nDEPTH 1\nMAXVAL 255\nENDHDR\nab", failure_line(pm_text::pam_no_line, "stdin", "HEIGHT")},
        {ok_top + "MAXVAL 255\nENDHDR\nab", failure_line(pm_text::pam_no_line, "stdin", "DEPTH")},
        {ok_top + "DEPTH 1\nENDHDR\nab", failure_line(pm_text::pam_no_line, "stdin", "MAXVAL")},
        // Tuple types and depths.
        {pam_header(2, 1, 3, 255, "GRAYSCALE") + "abcdef",
         failure_line(pm_text::pam_depth_mismatch, "stdin", 4u, "3", "GRAYSCALE", 1u)},
        {pam_header(2, 1, 1, 255, "RGB") + "ab",
         failure_line(pm_text::pam_depth_mismatch, "stdin", 4u, "1", "RGB", 3u)},
        {pam_header(2, 1, 3, 255, "RGB_ALPHA") + "abcdef",
         failure_line(pm_text::pam_depth_mismatch, "stdin", 4u, "3", "RGB_ALPHA", 4u)},
        {pam_header(2, 1, 5, 255, "CMYK") + "abcdefghij",
         failure_line(pm_text::pam_depth_mismatch, "stdin", 4u, "5", "CMYK", 4u)},
        {pam_header(2, 1, 4, 255, "CMYK_ALPHA") + "abcdefgh",
         failure_line(pm_text::pam_depth_mismatch, "stdin", 4u, "4", "CMYK_ALPHA", 5u)},
        {pam_header(2, 1, 4, 255, "CMYKA") + "abcdefgh",
         failure_line(pm_text::pam_tupltype_unsupported, "stdin", 6u, "CMYKA")},
        {ok_top + "DEPTH 4\nMAXVAL 255\nTUPLTYPE RGB\nTUPLTYPE _ALPHA\nENDHDR\n",
         failure_line(pm_text::pam_tupltype_unsupported, "stdin", 6u, "RGB _ALPHA")},
        // Depths with more than one meaning say which lines would make them readable.
        {pam_header(2, 1, 4, 255, "") + "abcdefgh",
         failure_line(pm_text::pam_depth_ambiguous, "stdin", 4u, "4", "TUPLTYPE RGB_ALPHA or TUPLTYPE CMYK")},
        {pam_header(2, 1, 2, 255, "") + "abcd",
         failure_line(pm_text::pam_depth_ambiguous, "stdin", 4u, "2",
                      "TUPLTYPE BLACKANDWHITE_ALPHA or TUPLTYPE GRAYSCALE_ALPHA")},
        {pam_header(1, 1, 5, 255, "") + "abcde",
         failure_line(pm_text::pam_depth_ambiguous, "stdin", 4u, "5", "TUPLTYPE CMYK_ALPHA")},
        {pam_header(1, 1, 6, 255, "") + "abcdef", failure_line(pm_text::pam_depth_unknown, "stdin", 4u, "6")},
        {pam_header(2, 1, 0, 255, "") + "", failure_line(pm_text::pam_depth_unknown, "stdin", 4u, "0")},
        // The raster: every way of reading it.
        {pam_header(2, 2, 1, 255, "GRAYSCALE") + "abc",
         failure_line(pm_text::truncated_raster, "stdin", 68ull, 2ull, 2u)},
        {pam_header(2, 1, 3, 255, "RGB"), failure_line(pm_text::truncated_raster, "stdin", 59ull, 1ull, 1u)},
        {pam_header(2, 2, 4, 255, "RGB_ALPHA") + "abcdefghijklm",
         failure_line(pm_text::truncated_raster, "stdin", 78ull, 2ull, 2u)},
        {pam_header(9, 2, 1, 1, "BLACKANDWHITE") + std::string(17, '\1'),
         failure_line(pm_text::truncated_raster, "stdin", 84ull, 2ull, 2u)},
        {pam_header(3, 1, 1, 200, "GRAYSCALE") + "\x01\xC9\x02",
         failure_line(pm_text::sample_above_maxval, "stdin", 201u, 200u, 1ull, 2ull)},
        {pam_header(2, 2, 2, 1000, "GRAYSCALE_ALPHA") + std::string("\0\1\0\1\0\1\0\1\0\1\0\1\0\2\x03\xE9", 16),
         failure_line(pm_text::sample_above_maxval, "stdin", 1001u, 1000u, 2ull, 2ull)},
        {pam_header(3, 1, 1, 1, "BLACKANDWHITE") + std::string("\1\0\2", 3),
         failure_line(pm_text::sample_above_maxval, "stdin", 2u, 1u, 1ull, 3ull)},
        // Black-and-white greys and ink are checked against maxval as well.
        {pam_header(2, 1, 1, 200, "BLACKANDWHITE") + std::string("\0\xC9", 2),
         failure_line(pm_text::sample_above_maxval, "stdin", 201u, 200u, 1ull, 2ull)},
        {pam_header(2, 1, 2, 3, "BLACKANDWHITE_ALPHA") + "\3\3\3\4",
         failure_line(pm_text::sample_above_maxval, "stdin", 4u, 3u, 1ull, 2ull)},
        {pam_header(2, 2, 4, 255, "CMYK") + "abcdefghijklm",
         failure_line(pm_text::truncated_raster, "stdin", 73ull, 2ull, 2u)},
        {pam_header(2, 1, 4, 1000, "CMYK") + std::string("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x03\xE9", 16),
         failure_line(pm_text::sample_above_maxval, "stdin", 1001u, 1000u, 1ull, 2ull)},
        {pam_header(1, 2, 5, 200, "CMYK_ALPHA") + std::string("\0\0\0\0\0\1\2\3\4\xC9", 10),
         failure_line(pm_text::sample_above_maxval, "stdin", 201u, 200u, 2ull, 1ull)},
    };
    for (const auto& c : cases) {
        for (feed how : {feed::file, feed::pipe}) {
            // No path is passed for either way of feeding, so the input arrives on standard input
            // both times. This is why one expected line, naming stdin, fits both runs.
            run_result r = run_toxwd({}, c.input, how);
            const char* from = how == feed::file ? "file" : "pipe";
            EXPECT_EQ(r.status, 1) << c.input << " from a " << from;
            // Compares all of standard error, so a second message or a missing newline fails as
            // well as a wrong text.
            EXPECT_EQ(r.err, c.line + "\n") << "input: " << c.input << " from a " << from;
            EXPECT_TRUE(r.out.empty()) << c.input;
        }
    }
}

TEST(PamReader, GreyAndColourStayInTheirFileTheOthersAreConvertedIntoMemory) {
    // What the reader must report for a PAM: the raw PNM format it is treated as, the form of its
    // samples, and the exact raster bytes that the later stages get.
    struct keep_case {
        std::string image;
        int format;
        pnm_sample_form form;
        // True when the raster can be used where it lies, because its bytes already are those of a
        // raw PGM or PPM. Dropping alpha, packing bits or converting ink changes the bytes, so
        // those cases say false.
        bool stays;
        std::string raster;
    };
    // The bilevel case shows the packing: samples 0 1 1 1 1 1 1 0 1 0 are inverted to 1 0 0 0 0 0
    // 0 1 and 0 1, giving 81 and, filled up with zero bits, 40. In the last case C = 500 and K =
    // 500 at maxval 1000 give 500 * 500 / 1000 = 250, stored as 00 FA; M = 0 gives 500, stored as
    // 01 F4; Y = 1000 gives 0.
    const keep_case cases[] = {
        {make_pam(2, 1, 1, 255, "GRAYSCALE", {7, 9}), RPGM_FORMAT, pnm_sample_form::grey8, true, "\x07\x09"},
        {make_pam(1, 1, 3, 65535, "RGB", {1, 2, 3}), RPPM_FORMAT, pnm_sample_form::rgb16, true,
         std::string("\0\1\0\2\0\3", 6)},
        {make_pam(1, 1, 4, 255, "RGB_ALPHA", {1, 2, 3, 4}), RPPM_FORMAT, pnm_sample_form::rgb8, false, "\x01\x02\x03"},
        {make_pam(2, 1, 2, 300, "GRAYSCALE_ALPHA", {258, 1, 3, 300}), RPGM_FORMAT, pnm_sample_form::grey16, false,
         std::string("\1\2\0\3", 4)},
        {make_pam(10, 1, 1, 1, "BLACKANDWHITE", {0, 1, 1, 1, 1, 1, 1, 0, 1, 0}), RPBM_FORMAT, pnm_sample_form::bits,
         false, "\x81\x40"},
        // Greys in black-and-white clothing are a raw PGM raster as they stand.
        {make_pam(3, 1, 1, 255, "BLACKANDWHITE", {0, 255, 1}), RPGM_FORMAT, pnm_sample_form::grey8, true,
         std::string("\0\xFF\1", 3)},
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
            // Staying in the file takes both a suitable raster and a file to stay in. From the
            // other source even a raster that needs no conversion must be reported as not kept in
            // a file.
            EXPECT_EQ(r.kept_in_file, from == source::file && c.stays) << c.image;
            // The bytes must be the same from both sources: where the raster is kept may not
            // change what is read.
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
        // Four pixels of four inks in the order C, M, Y, K.
        std::vector<unsigned> cmyk;
        // The same four pixels as three colour samples each, at the same maxval.
        std::vector<unsigned> rgb;
    };
    // A trace of the last pixel at maxval 255, inks 127, 1, 0 and K = 85: the factor for K is 170,
    // so red is 128 * 170 / 255 = 85.33, rounded to 85, green is 254 * 170 / 255 = 169.33, rounded
    // to 169, and blue is 170. An exact half is the third pixel at maxval 254: 127 * 127 / 254 =
    // 63.5, which becomes 64.
    const ink_case cases[] = {
        {1, {0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0}, {1, 1, 1, 0, 1, 1, 0, 1, 1, 1, 0, 1}},
        {2, {0, 0, 0, 0, 2, 1, 1, 0, 1, 1, 1, 1, 1, 1, 0, 0}, {2, 2, 2, 0, 1, 1, 1, 1, 1, 1, 1, 2}},
        {3, {0, 0, 0, 0, 3, 2, 1, 0, 1, 1, 2, 1, 1, 1, 0, 1}, {3, 3, 3, 0, 1, 2, 1, 1, 1, 1, 1, 2}},
        {7, {0, 0, 0, 0, 7, 6, 3, 0, 1, 3, 6, 3, 3, 1, 0, 2}, {7, 7, 7, 0, 1, 4, 3, 2, 1, 3, 4, 5}},
        {100,
         {0, 0, 0, 0, 100, 99, 50, 0, 1, 50, 99, 50, 50, 1, 0, 33},
         {100, 100, 100, 0, 1, 50, 50, 25, 1, 34, 66, 67}},
        {254,
         {0, 0, 0, 0, 254, 253, 127, 0, 1, 127, 253, 127, 127, 1, 0, 84},
         {254, 254, 254, 0, 1, 127, 127, 64, 1, 85, 169, 170}},
        {255,
         {0, 0, 0, 0, 255, 254, 127, 0, 1, 127, 254, 127, 127, 1, 0, 85},
         {255, 255, 255, 0, 1, 128, 127, 64, 1, 85, 169, 170}},
        {256,
         {0, 0, 0, 0, 256, 255, 128, 0, 1, 128, 255, 128, 128, 1, 0, 85},
         {256, 256, 256, 0, 1, 128, 128, 64, 1, 86, 170, 171}},
        {1000,
         {0, 0, 0, 0, 1000, 999, 500, 0, 1, 500, 999, 500, 500, 1, 0, 333},
         {1000, 1000, 1000, 0, 1, 500, 500, 250, 1, 334, 666, 667}},
        {4097,
         {0, 0, 0, 0, 4097, 4096, 2048, 0, 1, 2048, 4096, 2048, 2048, 1, 0, 1365},
         {4097, 4097, 4097, 0, 1, 2049, 2048, 1025, 1, 1366, 2731, 2732}},
        {32768,
         {0, 0, 0, 0, 32768, 32767, 16384, 0, 1, 16384, 32767, 16384, 16384, 1, 0, 10922},
         {32768, 32768, 32768, 0, 1, 16384, 16384, 8192, 1, 10923, 21845, 21846}},
        {65534,
         {0, 0, 0, 0, 65534, 65533, 32767, 0, 1, 32767, 65533, 32767, 32767, 1, 0, 21844},
         {65534, 65534, 65534, 0, 1, 32767, 32767, 16384, 1, 21845, 43689, 43690}},
        {65535,
         {0, 0, 0, 0, 65535, 65534, 32767, 0, 1, 32767, 65534, 32767, 32767, 1, 0, 21845},
         {65535, 65535, 65535, 0, 1, 32768, 32767, 16384, 1, 21845, 43689, 43690}},
    };
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const ink_case& c = cases[k];
        // The twins above are made with cmyk_as_rgb: it must agree with these.
        EXPECT_EQ(cmyk_as_rgb(c.cmyk, c.maxval), c.rgb) << "maxval " << c.maxval;
        // Alternate rows go through CMYK_ALPHA, so both depths are covered without doubling the
        // table. The alpha rows include maxvals 254 and 256, which gives that type one-byte and
        // two-byte samples. The expected colours do not depend on the alpha.
        const bool alpha = k % 2 == 1;
        // The image is a single row with one pixel for each four ink samples, so the width is 4
        // for the rows above.
        const int w = static_cast<int>(c.cmyk.size() / 4);
        const std::string img = alpha ? make_pam(w, 1, 5, c.maxval, "CMYK_ALPHA", with_alpha(c.cmyk, 4, c.maxval))
                                      : make_pam(w, 1, 4, c.maxval, "CMYK", c.cmyk);
        for (source from : both_sources) {
            read_outcome r = read_image(img, from);
            ASSERT_TRUE(r.ok) << r.error;
            // The conversion must keep the maxval of the input. Colours scaled to another range
            // would not match the expected samples either.
            EXPECT_EQ(r.maxval, c.maxval);
            // raw_samples picks one or two bytes from the same maxval, so this compares the sample
            // size and byte order along with the rounding.
            EXPECT_EQ(r.raster, raw_samples(c.maxval, c.rgb)) << "maxval " << c.maxval;
        }
    }
}

}  // namespace
