// -colors N and -nodither: the options, the depth they choose, what they leave
// alone, and what a reader sees of a reduced dump.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "support.h"

namespace {

// A smooth colour ramp: every pixel a colour of its own, as in a photograph.
std::string ramp_image(int w, int h, unsigned maxval) {
    std::vector<unsigned> rgb;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            rgb.push_back(static_cast<unsigned>(std::uint64_t{maxval} * x / (w - 1)));
            rgb.push_back(static_cast<unsigned>(std::uint64_t{maxval} * y / (h - 1)));
            rgb.push_back(static_cast<unsigned>(std::uint64_t{maxval} * (x + y) / (w + h - 2)));
        }
    return make_ppm(w, h, maxval, rgb, false);
}

// `colours` distinct colours, each used by a run of pixels.
std::string few_colour_image(int colours) {
    std::vector<unsigned> rgb;
    for (int i = 0; i < colours * 3; ++i) {
        const int c = i / 3;
        rgb.insert(rgb.end(), {static_cast<unsigned>(c % 17 * 15), static_cast<unsigned>(c / 17 % 17 * 15),
                               static_cast<unsigned>(c / 289 * 15)});
    }
    return make_ppm(colours * 3, 1, 255, rgb, false);
}

std::string grey_ramp(int w, unsigned maxval) {
    std::vector<unsigned> s;
    for (int x = 0; x < w; ++x) s.push_back(static_cast<unsigned>(std::uint64_t{maxval} * x / (w - 1)));
    return make_pgm(w, 1, maxval, s, false);
}

std::set<std::uint32_t> pixels_used(const dump_view& d) {
    std::set<std::uint32_t> used;
    const std::uint32_t bpp = d.field[f_bits_per_pixel];
    for (std::size_t i = 0; i + bpp / 8 <= d.rows.size(); i += bpp / 8)
        used.insert(bpp == 8 ? static_cast<std::uint8_t>(d.rows[i])
                             : static_cast<std::uint32_t>(static_cast<std::uint8_t>(d.rows[i])) << 8 |
                                   static_cast<std::uint8_t>(d.rows[i + 1]));
    return used;
}

TEST(ColoursOption, RefusedCombinationsAndValues) {
    struct refusal {
        std::vector<std::string> args;
        std::string err;
    };
    const refusal cases[] = {
        {{"-colors"}, usage_error(pm_text::usage_no_value, "-colors")},
        {{"-colors", "many"}, usage_error(pm_text::usage_not_number, "-colors many")},
        {{"-colors", "1"}, failure_line(pm_text::colours_range, "-colors 1", 2L, 65536L) + "\n"},
        {{"-colors", "65537"}, failure_line(pm_text::colours_range, "-colors 65537", 2L, 65536L) + "\n"},
        {{"-colors", "-5"}, failure_line(pm_text::colours_range, "-colors -5", 2L, 65536L) + "\n"},
        {{"--colors=99999999999999999999"},
         failure_line(pm_text::colours_range, "--colors=99999999999999999999", 2L, 65536L) + "\n"},
        // What was typed, and the number read from it, when they differ.
        {{"-colors", "1e3"}, failure_line(pm_text::colours_range_read_as, "-colors 1e3", 1L, 2L, 65536L) + "\n"},
        {{"-co=0x100"}, failure_line(pm_text::colours_range_read_as, "-co=0x100", 0L, 2L, 65536L) + "\n"},
        {{"-ps", "4", "-colors", "17"}, failure_line(pm_text::colours_depth, 17, 4, 16L) + "\n"},
        {{"-colors", "300", "-ps", "8"}, failure_line(pm_text::colours_depth, 300, 8, 256L) + "\n"},
        {{"-colors", "16", "-directcolor"}, failure_line(pm_text::colours_direct, 16) + "\n"},
        {{"-nodither", "-bogus"}, usage_error(pm_text::usage_unknown_option, "-bogus")},
    };
    for (const refusal& c : cases) {
        const run_result r = run_toxwd(c.args, ramp_image(8, 8, 255));
        std::string shown;
        for (const auto& a : c.args) shown += "[" + a + "]";
        EXPECT_EQ(r.status, 1) << shown;
        EXPECT_EQ(r.err, c.err) << shown;
        EXPECT_TRUE(r.out.empty()) << shown;
    }
}

TEST(ColoursOption, DepthFollowsTheCountUnlessGivenAndTheDumpHoldsAtMostN) {
    struct depth_case {
        std::vector<std::string> args;
        std::uint32_t depth, bits_per_pixel, most;
    };
    const depth_case cases[] = {
        {{"-colors", "16"}, 8, 8, 16},
        {{"-co", "2"}, 8, 8, 2},
        {{"--colors", "256"}, 8, 8, 256},
        {{"-colors", "257"}, 9, 16, 257},
        {{"-colors", "1000", "-nod"}, 10, 16, 1000},
        {{"-colors", "65536"}, 16, 16, 65536},
        {{"-ps", "4", "-colors", "16"}, 4, 8, 16},
        {{"-colors", "3", "-ps", "12"}, 12, 16, 3},
    };
    // 64x64 with a colour each: 4096 colours, more than every N below 65536.
    const std::string image = ramp_image(64, 64, 255);
    for (const depth_case& c : cases) {
        const run_result r = run_toxwd(c.args, image);
        ASSERT_EQ(r.status, 0) << r.err;
        const dump_view d = parse_dump(r.out);
        EXPECT_EQ(d.field[f_visual_class], 3u);
        EXPECT_EQ(d.field[f_pixmap_depth], c.depth);
        EXPECT_EQ(d.field[f_bits_per_pixel], c.bits_per_pixel);
        EXPECT_EQ(d.field[f_colormap_entries], 1u << c.depth);
        EXPECT_LE(d.field[f_ncolors], std::min<std::uint32_t>(c.most, 4096));
        const std::set<std::uint32_t> used = pixels_used(d);
        EXPECT_LT(*used.rbegin(), d.field[f_ncolors]) << "a pixel past the colormap";
    }
}

// An image with N colours or fewer gives the dump and messages it gives
// without -colors at that depth; so do greys and bilevel images (StaticGray).
TEST(ColoursOption, ImagesThatFitAreUnchangedByteForByte) {
    struct same_case {
        std::string what;
        std::string image;
        std::vector<std::string> with, without;
    };
    const same_case cases[] = {
        {"4 colours, N = 4", few_colour_image(4), {"-colors", "4"}, {}},
        {"4 colours, N = 4 at depth 2", few_colour_image(4), {"-ps", "2", "-colors", "4"}, {"-ps", "2"}},
        {"200 colours, N = 256", few_colour_image(200), {"-colors", "256", "-nodither"}, {}},
        {"300 colours, N = 300", few_colour_image(300), {"-colors", "300"}, {"-ps", "9"}},
        {"greys without -indexed", grey_ramp(300, 65535), {"-colors", "4"}, {}},
        {"bilevel",
         make_pbm(9, 2, {1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0}, false),
         {"-colors", "2", "-indexed"},
         {"-indexed"}},
        {"16 greys -indexed, N = 16", grey_ramp(16, 15), {"-indexed", "-colors", "16"}, {"-indexed"}},
    };
    for (const same_case& c : cases) {
        for (feed how : {feed::file, feed::pipe}) {
            const run_result a = run_toxwd(c.with, c.image, how);
            const run_result b = run_toxwd(c.without, c.image, how);
            ASSERT_EQ(a.status, 0) << c.what << a.err;
            EXPECT_EQ(a.err, b.err) << c.what;
            EXPECT_TRUE(a.out == b.out) << c.what;
        }
    }
}

TEST(ColoursOption, ReductionSaysSoInOneLineInsteadOfTheFallback) {
    const run_result r = run_toxwd({"-colors", "16"}, ramp_image(64, 64, 255));
    ASSERT_EQ(r.status, 0) << r.err;
    const dump_view d = parse_dump(r.out);
    EXPECT_EQ(r.err, "toxwd: computing colormap...\ntoxwd: 4096 colors found, reduced to " +
                         std::to_string(d.field[f_ncolors]) + "\n");
    const run_result quiet = run_toxwd({"-colors", "16", "-quiet"}, ramp_image(64, 64, 255));
    EXPECT_EQ(quiet.err, "");
    EXPECT_TRUE(quiet.out == r.out);
}

// Greys under -indexed -colors: a map of at most N greys, each pixel one of them.
TEST(ColoursOption, IndexedGreysAreReducedToGreys) {
    for (const char* dither : {"-nodither", "-colors"}) {
        std::vector<std::string> args = {"-indexed", "-colors", "8"};
        if (std::string(dither) == "-nodither") args.push_back(dither);
        const run_result r = run_toxwd(args, grey_ramp(256, 255));
        ASSERT_EQ(r.status, 0) << r.err;
        const dump_view d = parse_dump(r.out);
        EXPECT_EQ(d.field[f_visual_class], 3u);
        EXPECT_EQ(d.field[f_pixmap_depth], 8u);
        EXPECT_LE(d.field[f_ncolors], 8u);
        for (const dump_entry& e : d.colours) {
            EXPECT_EQ(e.red, e.green);
            EXPECT_EQ(e.green, e.blue);
        }
        EXPECT_EQ(r.err, "toxwd: computing colormap...\ntoxwd: 256 colors found, reduced to " +
                             std::to_string(d.field[f_ncolors]) + "\n");
    }
}

// The same bytes from a file and from a pipe, and on every run.
TEST(ColoursOption, TheSameDumpFromAFileAndAPipeEveryTime) {
    for (const char* dither : {"", "-nodither"}) {
        for (unsigned maxval : {255u, 65535u}) {
            std::vector<std::string> args = {"-colors", "24"};
            if (*dither) args.push_back(dither);
            const std::string image = ramp_image(150, 40, maxval);
            const run_result a = run_toxwd(args, image, feed::file);
            const run_result b = run_toxwd(args, image, feed::pipe);
            const run_result c = run_toxwd(args, image, feed::file);
            ASSERT_EQ(a.status, 0) << a.err;
            EXPECT_TRUE(a.out == b.out) << dither << maxval;
            EXPECT_TRUE(a.out == c.out) << dither << maxval;
        }
    }
}

// What ImageMagick decodes from a reduced dump: at most N colours, and the
// image still close to the original.
TEST(ColoursOption, AReaderSeesAtMostNColoursCloseToTheImage) {
    const char* const reader = "/usr/bin/convert-im6.q16";
    if (::access(reader, X_OK) != 0) {
        if (std::getenv("CI") != nullptr) FAIL() << reader << " is missing under CI";
        GTEST_SKIP() << reader << " is not installed";
    }
    const int w = 96, h = 64;
    const std::string image = ramp_image(w, h, 255);
    for (int n : {16, 64}) {
        const std::string dump = temp_dir() + "/reduced.xwd";
        const run_result conv = run_child(toxwd_argv({"-quiet", "-colors", std::to_string(n), "-nodither"}),
                                          {.how = feed::file, .input = image, .stdout_path = dump});
        ASSERT_EQ(conv.status, 0) << conv.err;
        const run_result dec = run_child({reader, dump, "-depth", "8", "rgb:-"});
        ASSERT_EQ(dec.status, 0) << dec.err;
        ASSERT_EQ(dec.out.size(), static_cast<std::size_t>(w * h * 3));
        std::set<std::uint32_t> seen;
        double squared = 0;
        const std::size_t header = image.size() - dec.out.size();
        for (std::size_t i = 0; i < dec.out.size(); i += 3) {
            const auto px = [&](const std::string& s, std::size_t at, int k) {
                return static_cast<int>(static_cast<std::uint8_t>(s[at + static_cast<std::size_t>(k)]));
            };
            seen.insert(
                static_cast<std::uint32_t>(px(dec.out, i, 0) << 16 | px(dec.out, i, 1) << 8 | px(dec.out, i, 2)));
            for (int k = 0; k < 3; ++k) {
                const double e = px(dec.out, i, k) - px(image, header + i, k);
                squared += e * e;
            }
        }
        EXPECT_LE(seen.size(), static_cast<std::size_t>(n));
        const double psnr = 10 * std::log10(255.0 * 255.0 / (squared / static_cast<double>(dec.out.size())));
        // The ramp's colours cover a plane: N colours on an even grid over it
        // leave steps of 255 / sqrt(N) in red and green and half that in
        // blue, 23.6 dB at 16 colours and 29.6 dB at 64; a colormap chosen
        // worse than that grid falls below the floor.
        EXPECT_GT(psnr, n == 16 ? 23.0 : 29.0) << n;
    }
}

}  // namespace

#if !defined(__SANITIZE_ADDRESS__) && !defined(TOXWD_EMULATED)
namespace {

// Peak resident memory of -colors `colours`, dithered and not, within
// `extra` bytes of the DirectColor run of the same file plus its positions.
void expect_reduction_within(const std::string& path, const std::string& colours, std::uint64_t positions,
                             std::uint64_t extra) {
    auto peak = [&](std::vector<std::string> args) {
        args.push_back(path);
        const child_result c = run_child(toxwd_argv(args), {.output_pipe = true, .keep_head = 0});
        EXPECT_EQ(c.status, 0) << c.err;
        return c.peak_resident;
    };
    const std::uint64_t direct = peak({"-quiet"});
    for (const bool dither : {true, false}) {
        std::vector<std::string> args{"-quiet", "-colors", colours};
        if (!dither) args.push_back("-nodither");
        EXPECT_LE(peak(args), direct + positions + extra) << (dither ? "dithered" : "nearest");
    }
}

}  // namespace
#endif

// The reducer's tables stay within 16 MiB whatever the picture: here every
// cell of its histogram is occupied and every pixel a colour of its own
// (16-bit, past the distinct count's bound), against DirectColor of the same
// file, whose resident set holds everything but those tables.
TEST(ColoursOption, TablesStayWithinSixteenMebibytesForTheWorstPicture) {
#if defined(__SANITIZE_ADDRESS__) || defined(TOXWD_EMULATED)
    GTEST_SKIP() << "resident memory is not the program's own here";
#else
    const int side = 512;
    std::vector<unsigned> rgb;
    for (unsigned i = 0; i < unsigned{side} * side; ++i)
        rgb.insert(rgb.end(), {(i >> 12) * 1024 + (i & 1023), ((i >> 6) & 63) * 1024 + (i >> 3 & 511),
                               (i & 63) * 1024 + (i >> 9)});
    const std::string image = make_ppm(side, side, 65535, rgb, false);
    const std::string path = temp_file(image);
    const std::uint64_t positions = std::uint64_t{side} * side;  // a byte a pixel, beside the raster kept in its file
    expect_reduction_within(path, "256", positions, std::uint64_t{16} << 20);
    std::remove(path.c_str());
#endif
}

// A colormap of 65536 for a picture of 1048576 colours in 16384 cells, fewer
// than the colormap: the histogram is split into more points than it has
// cells, but never more than the grid's 262144, so that the tables stay
// within the bound stated for a colormap of 65536 entries, 24 MiB (a point a
// colour took three times that).
TEST(ColoursOption, ManyColoursInFewCellsStayWithinTheBoundOfALargeColormap) {
#if defined(__SANITIZE_ADDRESS__) || defined(TOXWD_EMULATED)
    GTEST_SKIP() << "resident memory is not the program's own here";
#else
    const unsigned width = 1024, height = 1024;
    std::vector<unsigned> rgb;
    for (unsigned i = 0; i < width * height; ++i) {
        const unsigned c = (i * 2654435761u) & 0xFFFFF;  // every colour once, scattered
        rgb.insert(rgb.end(), {c & 255, c >> 8 & 255, c >> 16});
    }
    const std::string path = temp_file(make_ppm(width, height, 255, rgb, false));
    const std::uint64_t positions = std::uint64_t{2} * width * height;  // two bytes a pixel
    expect_reduction_within(path, "65536", positions, std::uint64_t{24} << 20);
    std::remove(path.c_str());
#endif
}
