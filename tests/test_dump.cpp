// The dump, byte for byte: header fields, colour entries and rows for every
// visual, every input family and every pseudo depth.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "imagelib/system/pm.h"
#include "support.h"
#include "xwd/xwd.h"

namespace {

// Runs the converter on small generated images and checks the resulting dump against values
// written out by hand. Most tests build an image string, pass it with options through this helper,
// which expects exit status 0 and splits standard output into header fields, colours and rows, and
// then compare those parts. A few go round it: one calls the layout and planning functions
// directly, and others use the raw run result because they examine messages, compare whole outputs
// or expect failure. Tables of cases hold the inputs beside literal results, so a change in
// rounding, bit order or padding shows up as a differing byte.
dump_view convert(const std::string& image, const std::vector<std::string>& args = {}) {
    run_result r = run_toxwd(args, image);
    EXPECT_EQ(r.status, 0) << r.err;
    dump_view d = parse_dump(r.out);
    return d;
}

// The loop variable must be unsigned char: a negative plain char would be widened to a negative
// int and print as FFFFFFxx, cut to three digits by the buffer. Two digits and the terminator fit
// in the 4 bytes of b.
std::string hex(const std::string& s) {
    std::string out;
    char b[4];
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%02X", c);
        out += b;
    }
    return out;
}

TEST(Header, FieldsForEachVisualAtTheDefaultDepth) {
    std::vector<unsigned> seventeen;
    // Seventeen distinct colours, differing in red alone, one per pixel. The matching case below
    // expects ncolors to be 17 while colormap_entries stays at 256: the first counts the entries
    // written, the second is the size of the map.
    for (unsigned i = 0; i < 17; ++i) seventeen.insert(seventeen.end(), {i, 0, 0});
    struct header_case {
        const char* what;
        std::string image;
        std::vector<std::string> args;
        std::vector<std::uint32_t> fields;
    };
    // The 25 fields are in XWD header order. The leading 106 is the header size: 25 fields of 4
    // bytes make 100, and the name "stdin" with its terminating zero adds 6. The visual class is
    // the fourteenth field: 5 for DirectColor, 0 for StaticGray, 3 for PseudoColor.
    const header_case cases[] = {
        {"DirectColor",
         make_ppm(3, 2, 255, std::vector<unsigned>(18, 7), false),
         {"-directcolor"},
         {106, 7, 2, 24, 3, 2, 0, 1, 32, 1, 32, 32, 12, 5, 0xFF0000, 0xFF00, 0xFF, 24, 256, 0, 3, 2, 0, 0, 0}},
        {"StaticGray, bilevel", make_pbm(9, 2, std::vector<int>(18, 1), false), {}, {106, 7, 2, 1, 9, 2, 0, 1, 8,
                                                                                     1,   8, 1, 2, 0, 0, 0, 0, 1,
                                                                                     2,   2, 9, 2, 0, 0, 0}},
        {"StaticGray, greyscale", make_pgm(3, 2, 255, {1, 2, 3, 4, 5, 6}, true), {}, {106, 7,   2, 8, 3, 2, 0, 1, 8,
                                                                                      1,   8,   8, 3, 0, 0, 0, 0, 8,
                                                                                      256, 256, 3, 2, 0, 0, 0}},
        {"PseudoColor, 17 colours", make_ppm(17, 1, 255, seventeen, false), {}, {106, 7,  2,  8,  17, 1, 0, 1, 8,
                                                                                 1,   8,  8,  17, 3,  0, 0, 0, 8,
                                                                                 256, 17, 17, 1,  0,  0, 0}},
    };
    for (const auto& c : cases) {
        dump_view d = convert(c.image, c.args);
        EXPECT_EQ(d.field, c.fields) << c.what;
        // The image arrives on standard input here, so the dump carries this name in place of a
        // path. A longer name would also change the first header field.
        EXPECT_EQ(d.name, "stdin");
        EXPECT_EQ(d.colours.size(), c.fields[f_ncolors]) << c.what;
        // Ties the body to the header: a reader finds the end of the raster from these two fields,
        // so the parsed rows must be exactly that long. The product is taken in 64 bits so that it
        // cannot wrap.
        EXPECT_EQ(d.rows.size(), std::uint64_t{c.fields[f_bytes_per_line]} * c.fields[f_pixmap_height]) << c.what;
    }
}

TEST(Header, BilevelBytesPerLineRoundsUpToWholeBytes) {
    // One bit a pixel gives (w + 7) / 8 bytes: 8 pixels fill one byte, and a ninth starts a
    // second. The widths lie on both sides of the byte boundaries, where a rounding mistake would
    // show.
    for (auto [w, bpl] : {std::pair{1, 1}, {8, 1}, {9, 2}, {16, 2}, {17, 3}}) {
        dump_view d = convert(make_pbm(w, 1, std::vector<int>(static_cast<std::size_t>(w), 0), false));
        EXPECT_EQ(d.field[f_bytes_per_line], static_cast<std::uint32_t>(bpl)) << w;
        EXPECT_EQ(d.rows.size(), static_cast<std::size_t>(bpl)) << w;
    }
}

TEST(Colormap, EntriesForEachVisual) {
    // bilevel: white then black
    dump_view d = convert(make_pbm(2, 1, {1, 0}, true));
    // ASSERT leaves the test at once, where EXPECT would go on and index past the end of a short
    // colour list. The same guard stands before the other indexed checks.
    ASSERT_EQ(d.colours.size(), 2u);
    EXPECT_EQ(d.colours[0].pixel, 0u);
    EXPECT_EQ(d.colours[0].red, 65535);
    EXPECT_EQ(d.colours[0].blue, 65535);
    EXPECT_EQ(d.colours[1].pixel, 1u);
    EXPECT_EQ(d.colours[1].green, 0);
    for (const auto& e : d.colours) {
        // In X11 the flags 1, 2 and 4 mark the red, green and blue values as present, so 7 means
        // that all three count.
        EXPECT_EQ(e.flags, 7);
        EXPECT_EQ(e.pad, 0);
    }
    // greyscale: a ramp in steps of 257
    d = convert(make_pgm(1, 1, 255, {0}, false));
    ASSERT_EQ(d.colours.size(), 256u);
    // 257 is 65535 / 255, so the 8-bit level k widens without a remainder and 255 lands exactly on
    // 65535.
    for (std::uint32_t k = 0; k < 256; ++k) {
        EXPECT_EQ(d.colours[k].pixel, k);
        EXPECT_EQ(d.colours[k].red, k * 257);
        EXPECT_EQ(d.colours[k].green, k * 257);
        EXPECT_EQ(d.colours[k].blue, k * 257);
    }
    // DirectColor: no entries, rows follow the name
    d = convert(make_ppm(1, 1, 255, {1, 2, 3}, false), {"-di"});
    EXPECT_TRUE(d.colours.empty());
    // One pixel takes four bytes, most significant first: a zero byte, then red, green and blue.
    EXPECT_EQ(hex(d.rows), "00010203");
}

TEST(Colormap, PseudoColorComponentsScaleExactlyForEveryMaxval) {
    // colour order is order of first appearance; c becomes c * 65535 / maxval
    struct scale_case {
        unsigned maxval;
        std::vector<unsigned> rgb;
        std::vector<std::vector<std::uint16_t>> entries;
    };
    // Division rounds down: at maxval 1000, 999 gives 65469.465 and so 65469, and 500 gives
    // 32767.5 and so 32767. Going through 8 bits first would lose such values. The product reaches
    // 65535 * 65535, which fits an unsigned 32-bit integer but not a signed one.
    const scale_case cases[] = {
        {255, {255, 1, 0, 0, 0, 0, 255, 1, 0}, {{65535, 257, 0}, {0, 0, 0}}},
        {1, {1, 0, 1, 0, 0, 0}, {{65535, 0, 65535}, {0, 0, 0}}},
        {15, {7, 15, 1}, {{30583, 65535, 4369}}},
        {1000, {999, 1, 500}, {{65469, 65, 32767}}},
        {40000, {40000, 39999, 1}, {{65535, 65533, 1}}},
        {65535, {65535, 12345, 1}, {{65535, 12345, 1}}},
    };
    for (const auto& c : cases) {
        // The width comes from the samples, not from the expected entries, since a colour may
        // repeat: the first case has three pixels but two entries, its last pixel being the first
        // colour again.
        const int w = static_cast<int>(c.rgb.size() / 3);
        dump_view d = convert(make_ppm(w, 1, c.maxval, c.rgb, false));
        ASSERT_EQ(d.colours.size(), c.entries.size()) << c.maxval;
        for (std::size_t i = 0; i < c.entries.size(); ++i) {
            EXPECT_EQ(d.colours[i].pixel, i);
            EXPECT_EQ(d.colours[i].red, c.entries[i][0]) << c.maxval;
            EXPECT_EQ(d.colours[i].green, c.entries[i][1]) << c.maxval;
            EXPECT_EQ(d.colours[i].blue, c.entries[i][2]) << c.maxval;
        }
    }
}

TEST(Rows, BytesForEachVisualAtTheDefaultDepth) {
    struct row_case {
        const char* what;
        std::string image;
        std::vector<std::string> args;
        std::string rows;  // hex
    };
    // Some of these traced: ten black pixels are ten 1 bits and six 0 bits, FF C0. In the padding
    // case the width is 3, so BF (10111111) keeps its top three bits, 101, and becomes A0. Grey
    // 256 of 65535 scales to 0.996 and drops to 00, while 257 gives 01. In the last case three
    // colours exceed the two entries of a depth 1 map, so the pixels are written as DirectColor.
    const row_case cases[] = {
        {"bilevel 10 wide, black", make_pbm(10, 1, std::vector<int>(10, 1), false), {}, "FFC0"},
        {"bilevel 10 wide, white", make_pbm(10, 1, std::vector<int>(10, 0), true), {}, "0000"},
        {"bilevel padding bits are cleared", "P4 3 2\n\xFF\xBF", {}, "E0A0"},
        {"bilevel 8 wide", make_pbm(8, 2, {1, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0}, false), {}, "8142"},
        {"grey maxval 255 passes through", make_pgm(4, 1, 255, {0, 1, 128, 255}, false), {}, "000180FF"},
        {"grey maxval 15 scales", make_pgm(3, 1, 15, {15, 7, 0}, true), {}, "FF7700"},
        {"grey maxval 65535", make_pgm(3, 1, 65535, {65535, 256, 257}, false), {}, "FF0001"},
        {"grey maxval 1", make_pgm(2, 1, 1, {1, 0}, false), {}, "FF00"},
        {"DirectColor pure red", make_ppm(1, 1, 255, {255, 0, 0}, false), {"-di"}, "00FF0000"},
        {"DirectColor maxval 1000", make_ppm(1, 1, 1000, {1000, 500, 3}, true), {"-di"}, "00FF7F00"},
        {"DirectColor from bilevel", make_pbm(2, 1, {1, 0}, false), {"-di"}, "0000000000FFFFFF"},
        {"DirectColor from grey", make_pgm(2, 1, 15, {15, 1}, false), {"-di"}, "00FFFFFF00111111"},
        {"PseudoColor indices", make_ppm(4, 1, 255, {9, 9, 9, 1, 1, 1, 9, 9, 9, 5, 5, 5}, false), {}, "00010002"},
        {"fallback DirectColor",
         make_ppm(3, 1, 255, {1, 0, 0, 2, 0, 0, 3, 0, 0}, true),
         {"-ps", "1"},
         "000100000002000000030000"},
    };
    for (const auto& c : cases) {
        dump_view d = convert(c.image, c.args);
        EXPECT_EQ(hex(d.rows), c.rows) << c.what;
    }
}

TEST(Rows, WideImagesSpanManyChunksWithoutSeams) {
    // wider than the converter's internal span, not a multiple of 8
    const int w = 40003;
    std::vector<int> bits(static_cast<std::size_t>(w));
    std::vector<unsigned> grey(static_cast<std::size_t>(w));
    for (int x = 0; x < w; ++x) {
        // x * 7 / 3 has the parity of x / 3, so the row is three 0 bits, then three 1 bits,
        // repeating every 6 pixels. That period does not line up with bytes, so most misplaced or
        // shifted pieces would change the row.
        bits[static_cast<std::size_t>(x)] = (x * 7 / 3) % 2;
        grey[static_cast<std::size_t>(x)] = static_cast<unsigned>(x % 1000);
    }
    // Two equal rows, because the width leaves 3 pixels over after the last full byte: the second
    // row must start on a fresh byte and not carry on in the bits left from the first.
    dump_view b = convert(make_pbm(
        w, 2,
        [&] {
            auto v = bits;
            v.insert(v.end(), bits.begin(), bits.end());
            return v;
        }(),
        false));
    std::string row = make_pbm(w, 1, bits, false);
    // The raw PBM raster serves as the expected row, since both formats pack from the high bit and
    // use 1 for black. Counting (w + 7) / 8 = 5001 bytes back from the end avoids depending on the
    // length of the text header.
    row = row.substr(row.size() - static_cast<std::size_t>((w + 7) / 8));
    row.back() = static_cast<char>(static_cast<unsigned char>(row.back()) & 0xE0);  // 3 pixels in the last byte
    EXPECT_EQ(b.rows, row + row);

    dump_view g = convert(make_pgm(w, 1, 999, grey, false), {"-ps", "12"});
    ASSERT_EQ(g.rows.size(), static_cast<std::size_t>(2 * w));
    // A stride of 997 samples 41 positions across the row, the grey value changing from one to the
    // next. At x = 997 the level is 997 * 4095 / 999 = 4086.8, stored as 4086.
    for (int x = 0; x < w; x += 997)
        EXPECT_EQ(be16(g.rows, static_cast<std::size_t>(2 * x)), (x % 1000) * 4095 / 999) << x;
}

// Greys at depth n: pixmap_depth n, slots of 1, 4, 8 or 16 bits, levels scaled
// to 2^n - 1, rows packed from the most significant bit.
TEST(Depth, StaticGrayAtEveryDepth) {
    // Each sample becomes the grey level sample * (2^depth - 1) / 65535,
    // rounded down, in a slot of 1, 4, 8 or 16 bits, packed from the high
    // bit; the row ends on a whole byte.
    const std::vector<unsigned> samples = {0, 1, 300, 30000, 65534, 65535, 12345};
    struct depth_case {
        int depth;
        std::uint32_t bits_per_pixel;
        std::string row;  // hex
    };
    // At depth 2 the samples scale to 0, 0, 0, 1, 2, 3, 0 in 4-bit slots; 65534 gives 2 because
    // rounding is down. Seven slots are 28 bits, so a zero slot completes the fourth byte: 00 01
    // 23 00. At depth 16 the scale factor is 1 and the samples appear unchanged, 300 as 012C.
    const depth_case cases[] = {
        {1, 1, "04"},
        {2, 4, "00012300"},
        {3, 4, "00036710"},
        {4, 4, "0006EF20"},
        {5, 8, "0000000E1E1F05"},
        {6, 8, "0000001C3E3F0B"},
        {7, 8, "0000003A7E7F17"},
        {8, 8, "00000174FEFF30"},
        {9, 16, "00000000000200E901FE01FF0060"},
        {10, 16, "00000000000401D403FE03FF00C0"},
        {11, 16, "00000000000903A907FE07FF0181"},
        {12, 16, "00000000001207520FFE0FFF0303"},
        {13, 16, "0000000000250EA51FFE1FFF0606"},
        {14, 16, "00000000004A1D4B3FFE3FFF0C0E"},
        {15, 16, "0000000000953A977FFE7FFF181C"},
        {16, 16, "00000001012C7530FFFEFFFF3039"},
    };
    for (const auto& c : cases) {
        const int n = c.depth;
        dump_view d = convert(make_pgm(7, 1, 65535, samples, false), {"-ps", std::to_string(n)});
        const std::uint32_t limit = (1u << n) - 1;
        EXPECT_EQ(d.field[f_pixmap_depth], static_cast<std::uint32_t>(n));
        EXPECT_EQ(d.field[f_bits_per_rgb], static_cast<std::uint32_t>(n));
        EXPECT_EQ(d.field[f_bits_per_pixel], c.bits_per_pixel) << n;
        // The image has a single row, and two hex digits make a byte, so half the length of the
        // expected text is the row's length in bytes.
        EXPECT_EQ(d.field[f_bytes_per_line], c.row.size() / 2) << n;
        EXPECT_EQ(d.field[f_colormap_entries], 1u << n);
        EXPECT_EQ(d.field[f_ncolors], 1u << n);
        ASSERT_EQ(d.colours.size(), std::size_t{1} << n);
        // The grey ramp runs from black to white, even at depth 1. A bilevel image has its two
        // entries the other way round, white first, so the two kinds of 1-bit dump are not
        // interchangeable.
        EXPECT_EQ(d.colours.front().red, 0);
        EXPECT_EQ(d.colours.back().red, 65535);
        // Entry 1 is one step of the ramp, rounded down: 65535 / 15 = 4369 at depth 4, and 65535 /
        // 511 = 128 at depth 9, where the division leaves a remainder.
        EXPECT_EQ(d.colours[1].green, 65535 / limit) << n;
        EXPECT_EQ(hex(d.rows), c.row) << "depth " << n;
    }
}

TEST(Depth, SmallDepthsWithLiteralRows) {
    struct depth_case {
        int n;
        std::string image;
        std::string rows;
    };
    // Depth 1 packs eight pixels to a byte, so nine need B0 and 80. At depth 3, sample 37 is just
    // past a threshold: 37 * 7 / 255 is 1.02 and gives 1, where 36 would give 0. At depth 5, 100 *
    // 31 / 255 = 12.2 gives 0C in a whole byte.
    const depth_case cases[] = {
        {1, make_pgm(9, 1, 1, {1, 0, 1, 1, 0, 0, 0, 0, 1}, false), "B080"},
        {2, make_pgm(3, 1, 3, {3, 2, 1}, true), "3210"},
        {3, make_pgm(3, 1, 255, {255, 128, 37}, false), "7310"},
        {4, make_pgm(2, 1, 15, {15, 9}, false), "F9"},
        {5, make_pgm(2, 1, 255, {255, 100}, false), "1F0C"},
    };
    for (const auto& c : cases) {
        dump_view d = convert(c.image, {"-ps", std::to_string(c.n)});
        EXPECT_EQ(hex(d.rows), c.rows) << c.n;
    }
}

TEST(Depth, DepthsAboveEightWithLiteralRows) {
    // Two bytes a pixel, most significant first; levels worked out by hand
    // (s * (2^n - 1) / maxval, rounded down), positions in order of first
    // appearance.
    struct depth_case {
        const char* what;
        std::string image;
        std::vector<std::string> args;
        std::uint32_t visual;
        std::string rows;
    };
    // Traced by kind: StaticGray 9 turns 500 of 1000 into 255.5, stored as 00FF. Indexed grey 10
    // turns 1 of 3 into 1023 / 3 = 341, or 0155, which is both the level and its place in the map.
    // In the PseudoColor cases the value is just the colour's number, so the samples' size does
    // not show in the row.
    const depth_case cases[] = {
        {"StaticGray 9, maxval 1000",
         make_pgm(5, 1, 1000, {0, 1, 500, 999, 1000}, true),
         {"-ps", "9"},
         0,
         "0000000000FF01FE01FF"},
        {"StaticGray 12, maxval 65535",
         make_pgm(4, 1, 65535, {0, 17, 32768, 65535}, false),
         {"-ps", "12"},
         0,
         "0000000107FF0FFF"},
        {"StaticGray 16, maxval 255", make_pgm(3, 1, 255, {1, 128, 255}, false), {"-ps", "16"}, 0, "01018080FFFF"},
        {"StaticGray 16, maxval 65535", make_pgm(2, 1, 65535, {0x1234, 0xFEDC}, false), {"-ps", "16"}, 0, "1234FEDC"},
        {"indexed grey 10, maxval 3",
         make_pgm(4, 1, 3, {0, 1, 2, 3}, false),
         {"-in", "-ps", "10"},
         3,
         "0000015502AA03FF"},
        {"PseudoColor 9, 8-bit colours",
         make_ppm(4, 1, 255, {9, 8, 7, 1, 2, 3, 9, 8, 7, 0, 0, 0}, false),
         {"-ps", "9"},
         3,
         "0000000100000002"},
        {"PseudoColor 13, 16-bit colours",
         make_ppm(4, 1, 65535, {300, 2, 1, 7, 7, 7, 7, 7, 7, 300, 2, 1}, false),
         {"-ps", "13"},
         3,
         "0000000100010000"},
        {"PseudoColor 16, 16-bit samples of 8-bit colours",
         make_ppm(3, 1, 1000, {1, 2, 3, 4, 5, 6, 4, 5, 6}, true),
         {"-ps", "16"},
         3,
         "000000010001"},
    };
    for (const auto& c : cases) {
        dump_view d = convert(c.image, c.args);
        EXPECT_EQ(d.field[f_visual_class], c.visual) << c.what;
        EXPECT_EQ(d.field[f_bits_per_pixel], 16u) << c.what;
        EXPECT_EQ(hex(d.rows), c.rows) << c.what;
    }
}

TEST(Plan, ColourImageColormappedWithoutItsColoursIsRefusedNotGuessed) {
    // A colour image's colormap is its own colours: without them there is no
    // map to write, and no grey ramp stands in.
    const std::string ppm = make_ppm(2, 1, 255, {1, 2, 3, 4, 5, 6}, false);
    pm_file file = memory_file(ppm);
    int w, h, format;
    unsigned maxval;
    const pnm_image image = pnm_readpnm(file, &w, &h, &maxval, &format);
    // The layout is chosen inside each expectation, so an exception from that step is caught there
    // too. The static_gray case relies on this: it is refused while choosing the layout, before
    // there is anything to plan.
    auto layout_for = [&](visual_mode mode) { return xwd_choose_format(mode, image.family, 8, 2, "img"); };
    EXPECT_THROW(xwd_plan_dump(layout_for(visual_mode::pseudo_color), image, std::nullopt, "img"), std::logic_error);
    EXPECT_THROW(layout_for(visual_mode::static_gray), std::logic_error);
    // DirectColor pixels carry their own components, so the plan needs no colours: the same
    // missing map that stops PseudoColor is accepted here, with zero entries.
    EXPECT_EQ(xwd_plan_dump(layout_for(visual_mode::direct_color), image, std::nullopt, "img").header.ncolors, 0u);
}

TEST(Depth, BilevelIsTheSameAtEveryDepth) {
    const std::string img = make_pbm(3, 1, {1, 0, 1}, false);
    const dump_view base = convert(img);
    // A bilevel image has two levels whatever depth is asked for, so -ps must leave even
    // pixmap_depth and colormap_entries alone. A grey image with two levels does follow -ps.
    for (const char* n : {"1", "4", "12", "16"}) {
        dump_view d = convert(img, {"-ps", n});
        EXPECT_EQ(d.field, base.field);
        EXPECT_EQ(d.rows, base.rows);
        EXPECT_EQ(d.colours.size(), 2u);
    }
}

TEST(Depth, PseudoColorUsesOneByteUpToEightBitsAndTwoAbove) {
    // 300 distinct colours, each pixel its own: index k at pixel k
    std::vector<unsigned> rgb;
    // Red holds i modulo 256 and green the carry, so no colour repeats: pixel 255 is (255, 0, 7)
    // and pixel 256 is (0, 1, 7). More than 256 colours are needed to give indices that do not fit
    // in one byte.
    for (unsigned i = 0; i < 300; ++i) rgb.insert(rgb.end(), {i % 256, i / 256, 7});
    const std::string many = make_ppm(300, 1, 255, rgb, false);
    for (int n : {9, 12, 16}) {
        dump_view d = convert(many, {"-ps", std::to_string(n)});
        EXPECT_EQ(d.field[f_visual_class], 3u);
        EXPECT_EQ(d.field[f_pixmap_depth], static_cast<std::uint32_t>(n));
        EXPECT_EQ(d.field[f_bits_per_pixel], 16u);
        EXPECT_EQ(d.field[f_bytes_per_line], 600u);
        EXPECT_EQ(d.field[f_colormap_entries], 1u << n);
        EXPECT_EQ(d.field[f_ncolors], 300u);
        ASSERT_EQ(d.rows.size(), 600u);
        for (std::uint32_t k = 0; k < 300; ++k) EXPECT_EQ(be16(d.rows, 2 * k), k);
        // Pixel 299 is (299 - 256, 1, 7), so its red is 43 and its green 1, each times 257 in the
        // 16-bit entry. This checks that the entries past 255 hold the right colours, not just
        // that the indices count up.
        EXPECT_EQ(d.colours[299].red, 43 * 257);
        EXPECT_EQ(d.colours[299].green, 257);
    }
    const std::string few = make_ppm(3, 1, 255, {5, 5, 5, 6, 6, 6, 5, 5, 5}, false);
    for (int n : {1, 2, 3, 4, 5, 8}) {
        dump_view d = convert(few, {"-ps", std::to_string(n)});
        EXPECT_EQ(d.field[f_pixmap_depth], static_cast<std::uint32_t>(n));
        // PseudoColor keeps a whole byte a pixel even at depths 1 to 4, where StaticGray packs
        // into 1 or 4 bits. The two colours fit the two entries of a depth 1 map exactly, so no
        // fallback occurs.
        EXPECT_EQ(d.field[f_bits_per_pixel], 8u);
        EXPECT_EQ(d.field[f_bytes_per_line], 3u);
        EXPECT_EQ(d.field[f_colormap_entries], 1u << n);
        EXPECT_EQ(hex(d.rows), "000100");
    }
}

TEST(Depth, DirectColorKeepsEightBitComponentsAtAnyDepth) {
    const std::string img = make_ppm(2, 1, 1000, {1000, 500, 3, 0, 999, 1000}, false);
    const dump_view base = convert(img, {"-di"});
    // 500 * 255 / 1000 is 127.5, stored as 7F; 3 scales to 0.77 and becomes 00; 999 gives 254.7,
    // stored as FE and not rounded up to FF.
    EXPECT_EQ(hex(base.rows), "00FF7F000000FEFF");
    for (const char* n : {"1", "4", "12", "16"}) {
        dump_view d = convert(img, {"-di", "-ps", n});
        EXPECT_EQ(d.field, base.field) << n;
        EXPECT_EQ(d.rows, base.rows) << n;
    }
    // the fallback at depth 12 still names 4095
    std::vector<unsigned> rgb;
    // 4097 colours are one more than a 12-bit map can hold, the smallest number that forces the
    // fallback at that depth.
    for (unsigned i = 0; i < 4097; ++i) rgb.insert(rgb.end(), {i % 256, i / 256, 0});
    run_result r = run_toxwd({"-ps", "12"}, make_ppm(4097, 1, 255, rgb, false));
    EXPECT_NE(r.err.find("try doing a 'tintcut 4095'.\ntoxwd: Or use -colors 4096: the image reduced to 4096 "
                         "colours chosen for it, as PseudoColor.\n"),
              std::string::npos);
    // The depth asked for shapes the advice in the message, but the dump itself has the ordinary
    // DirectColor depth.
    EXPECT_EQ(parse_dump(r.out).field[f_pixmap_depth], 24u);
}

TEST(Indexed, GreysBecomePseudoColorOverTheGreyMap) {
    // Halfway values show the rounding: 500 of 1000 gives 7.5, 127.5 and 2047.5 at the three
    // depths, stored as 07, 7F and 07FF. Depth 4 still takes 8 bits a pixel, as PseudoColor does,
    // and not the 4-bit slots of StaticGray.
    struct indexed_case {
        int n;
        std::uint32_t bpp;
        std::string rows;
    };
    // samples 0, 500, 1000 of maxval 1000, scaled to 2^n - 1
    const indexed_case cases[] = {{4, 8, "00070F"}, {8, 8, "007FFF"}, {12, 16, "000007FF0FFF"}};
    for (const auto& c : cases) {
        dump_view d = convert(make_pgm(3, 1, 1000, {0, 500, 1000}, false), {"-indexed", "-ps", std::to_string(c.n)});
        const std::uint32_t entries = 1u << c.n;
        EXPECT_EQ(d.field[f_visual_class], 3u);
        EXPECT_EQ(d.field[f_pixmap_depth], static_cast<std::uint32_t>(c.n));
        EXPECT_EQ(d.field[f_bits_per_rgb], static_cast<std::uint32_t>(c.n));
        EXPECT_EQ(d.field[f_bits_per_pixel], c.bpp);
        EXPECT_EQ(d.field[f_bytes_per_line], 3 * c.bpp / 8);
        EXPECT_EQ(d.field[f_colormap_entries], entries);
        EXPECT_EQ(d.field[f_ncolors], entries);
        ASSERT_EQ(d.colours.size(), entries);
        // The step spreads at most eight checks over the map: 3 for 16 entries, 33 for 256, 513
        // for 4096. It can miss the final entry, as at depth 8 where it stops at 231, so that one
        // is checked separately below.
        for (std::uint32_t i = 0; i < entries; i += entries / 8 + 1)
            EXPECT_EQ(d.colours[i].red, std::uint64_t{i} * 65535 / (entries - 1)) << c.n << " entry " << i;
        EXPECT_EQ(d.colours.back().blue, 65535);
        EXPECT_EQ(hex(d.rows), c.rows) << c.n;
    }
}

TEST(Indexed, BilevelBecomesAByteAPixelOverWhiteAndBlack) {
    for (const char* n : {"1", "8", "12"}) {
        dump_view d = convert(make_pbm(3, 2, {1, 0, 1, 0, 0, 1}, true), {"-in", "-ps", n});
        // The depth stays 8 for the three values of -ps. The map size is 256, yet two entries are
        // written, and a row of 3 pixels takes 3 bytes instead of the single byte of the packed
        // form.
        EXPECT_EQ(d.field, (std::vector<std::uint32_t>{106, 7, 2, 8, 3, 2,   0, 1, 8, 1, 8, 8, 3,
                                                       3,   0, 0, 0, 8, 256, 2, 3, 2, 0, 0, 0}));
        ASSERT_EQ(d.colours.size(), 2u);
        EXPECT_EQ(d.colours[0].red, 65535);
        EXPECT_EQ(d.colours[1].red, 0);
        // The bilevel bits become whole bytes with their values kept, 1 for black, which is why
        // the map must stay white first and not follow the grey ramp.
        EXPECT_EQ(hex(d.rows), "010001000001");
    }
}

TEST(Indexed, ColourImagesAndDirectColorAreUnaffected) {
    const std::string colour = make_ppm(2, 1, 255, {1, 2, 3, 4, 5, 6}, false);
    run_result plain = run_toxwd({}, colour);
    run_result indexed = run_toxwd({"-indexed"}, colour);
    // A colour image is already PseudoColor by default, so the option must change neither the dump
    // nor the messages, compared here byte for byte.
    EXPECT_EQ(indexed.out, plain.out);
    EXPECT_EQ(indexed.err, plain.err);
    const std::string grey = make_pgm(2, 1, 255, {1, 2}, false);
    // When both options are given, -directcolor decides the format: the dump equals the one made
    // without -indexed.
    EXPECT_EQ(run_toxwd({"-indexed", "-directcolor"}, grey).out, run_toxwd({"-directcolor"}, grey).out);
    EXPECT_EQ(run_toxwd({"-indexed"}, grey).err, "");
}

TEST(Output, WriteFailureIsReported) {
    const std::string img = temp_file(make_ppm(2, 2, 255, std::vector<unsigned>(12, 3), false));
    // Writing to /dev/full fails with ENOSPC on Linux. The shell is there to make the redirection,
    // and its exit status is the converter's.
    run_result r = run_child({"/bin/sh", "-c", std::string(TOXWD_BINARY) + " " + img + " > /dev/full"});
    EXPECT_EQ(r.status, 1);
    // The colormap messages come first because the colours are counted before the dump is written.
    // The four pixels share one colour, hence the count of 1.
    EXPECT_EQ(r.err, "toxwd: computing colormap...\ntoxwd: 1 colors found\n" +
                         failure_line(pm_text::dump_write_error, std::strerror(ENOSPC)) + "\n");
}

TEST(Output, ImageTooWideForTheHeaderFieldsIsRefusedBeforeAnyOutput) {
    // 2^30 pixels wide: a DirectColor row would take 2^32 bytes. The raster is
    // a sparse file, so nothing large is ever read or written.
    const std::string path = temp_dir() + "/wide.pbm";
    {
        std::string header = "P4 1073741824 1\n";
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(header.data(), 1, header.size(), f);
        // Closing flushes the header text to the file before its size is set by path.
        std::fclose(f);
        // Extending by 2^27 bytes gives the raster its full length, 2^30 pixels at 8 to a byte.
        // The added part is a hole that reads as zeros, so the file is complete and the refusal is
        // due to the width, not to missing data.
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(header.size() + (1u << 27))), 0);
    }
    run_result r = run_toxwd({"-di", path});
    EXPECT_EQ(r.status, 1);
    // At 4 bytes a pixel the row would need 2^32 bytes, one more than a 32-bit header field can
    // hold. The message names the path, since the image is given as an argument here.
    EXPECT_EQ(r.err, failure_line(pm_text::too_wide, path.c_str(), 1ull << 30, 1ull << 32) + "\n");
    EXPECT_TRUE(r.out.empty());
    std::remove(path.c_str());
}

}  // namespace
