// Colormapped colour images are read once: the colours are counted and each
// pixel's position recorded in the same pass, over the held raster itself
// when the image came through a pipe. An image with more colours than the
// colormap holds must then still come out as DirectColor, pixel for pixel.
// Also: full-range 16-bit samples scaled by shifts alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "harness/inprocess.h"
#include "imagelib/colors/ppm_colors.h"
#include "imagelib/system/pm.h"
#include "imagelib/system/pm_settings.h"
#include "support.h"

namespace {

// `colours` distinct colours of `maxval`, pixel i taking colour i % colours,
// then one more colour in the very last pixel; every component varies, so a
// pixel put back wrongly shows.
std::string colours_then_one_more(unsigned colours, unsigned maxval, int width, int height) {
    std::vector<unsigned> rgb;
    const unsigned pixels = static_cast<unsigned>(width * height);
    for (unsigned i = 0; i + 1 < pixels; ++i) {
        const unsigned c = i % colours;
        rgb.insert(rgb.end(), {(c * 7) % (maxval + 1), (c * 13 + 5) % (maxval + 1), (c / 3 + 11) % (maxval + 1)});
    }
    rgb.insert(rgb.end(), {maxval, maxval, maxval - 1});
    return make_ppm(width, height, maxval, rgb, false);
}

struct palette_case {
    std::string what;
    std::string image;
    std::string depth;
    bool fits;  // the colours fit 2^depth
};

std::vector<palette_case> cases() {
    return {
        {"8-bit, one byte a position, 256 colours", colours_then_one_more(255, 255, 97, 31), "8", true},
        {"8-bit, one byte a position, 257 colours", colours_then_one_more(256, 255, 97, 31), "8", false},
        // Past the first 16384 pixels, which the top half of a split count
        // takes before it hands its colours to the bottom half.
        {"8-bit, 256 colours over 20467 pixels", colours_then_one_more(255, 255, 211, 97), "8", true},
        {"8-bit, the 257th colour in pixel 20467", colours_then_one_more(256, 255, 211, 97), "8", false},
        {"8-bit, two bytes a position, 512 colours", colours_then_one_more(511, 255, 97, 31), "9", true},
        {"8-bit, two bytes a position, 513 colours", colours_then_one_more(512, 255, 97, 31), "9", false},
        {"16-bit, one byte a position, 257 colours", colours_then_one_more(256, 65535, 61, 29), "8", false},
        {"16-bit, two bytes a position, 4096 colours", colours_then_one_more(4095, 60000, 97, 61), "12", true},
        {"16-bit, two bytes a position, 4097 colours", colours_then_one_more(4096, 60000, 97, 61), "12", false},
        {"8-bit, depth 1, three colours", colours_then_one_more(2, 200, 5, 3), "1", false},
    };
}

TEST(Palette, TooManyColoursGiveTheDirectColorDumpFromAFileAndFromAPipe) {
    for (const palette_case& c : cases()) {
        if (c.fits) continue;
        const run_result direct = run_toxwd({"-quiet", "-directcolor"}, c.image, feed::pipe);
        ASSERT_EQ(direct.status, 0) << c.what;
        for (feed how : {feed::file, feed::pipe}) {
            const run_result r = run_toxwd({"-quiet", "-pseudodepth", c.depth}, c.image, how);
            EXPECT_EQ(r.status, 0) << c.what;
            EXPECT_TRUE(r.out == direct.out) << c.what << (how == feed::pipe ? ", pipe" : ", file");
        }
    }
}

TEST(Palette, PositionsAreTheSameOverTheHeldRasterAndBesideTheFile) {
    for (const palette_case& c : cases()) {
        if (!c.fits) continue;
        const run_result file = run_toxwd({"-quiet", "-pseudodepth", c.depth}, c.image, feed::file);
        const run_result pipe = run_toxwd({"-quiet", "-pseudodepth", c.depth}, c.image, feed::pipe);
        ASSERT_EQ(file.status, 0) << c.what;
        const dump_view d = parse_dump(file.out);
        EXPECT_EQ(d.field[f_visual_class], 3u) << c.what;
        EXPECT_TRUE(file.out == pipe.out) << c.what;
        // Pixel i holds colour i % colours, numbered as they first appear.
        const std::size_t bytes = d.field[f_bits_per_pixel] / 8;
        const std::size_t colours = d.colours.size() - 1;
        for (std::size_t i = 0; i + 1 < d.rows.size() / bytes; ++i) {
            const std::size_t v = bytes == 1 ? static_cast<unsigned char>(d.rows[i]) : be16(d.rows, 2 * i);
            ASSERT_EQ(v, i % colours) << c.what << ", pixel " << i;
        }
    }
}

// Counting alone finds the palette's colours in the palette's order, and
// refuses exactly where the palette does.
TEST(Palette, CountingAloneFindsThePalettesColoursInItsOrder) {
    for (const palette_case& c : cases()) {
        const int limit = 1 << std::stoi(c.depth);
        pm_file count_file = memory_file(c.image);
        pm_file palette_file = memory_file(c.image);
        int cols = 0, rows = 0, format = 0;
        unsigned maxval = 0;
        pnm_image counted = pnm_readpnm(count_file, &cols, &rows, &maxval, &format);
        pnm_image paletted = pnm_readpnm(palette_file, &cols, &rows, &maxval, &format);
        int count = -1, palette_count = -1;
        const std::optional<ppm_color_list> colours = ppm_computecolorhist(counted, limit, &count);
        const std::optional<ppm_palette> palette =
            ppm_computepalette(paletted, limit, limit > 256 ? 2 : 1, &palette_count);
        ASSERT_EQ(colours.has_value(), c.fits) << c.what;
        ASSERT_EQ(palette.has_value(), c.fits) << c.what;
        if (!c.fits) continue;
        EXPECT_EQ(count, palette_count) << c.what;
        ASSERT_EQ(colours->size(), palette->colours().size()) << c.what;
        for (std::size_t i = 0; i < colours->size(); ++i)
            ASSERT_EQ(ppm_key48((*colours)[i]), ppm_key48(palette->colours()[i])) << c.what << ", colour " << i;
    }
}

// Over a raster held in memory, the positions are written in place and the
// palette takes the raster's block: the image holds nothing after. When the
// colours do not fit, the image has its raster back, byte for byte.
TEST(Palette, APaletteOwnsItsPositionsAndAFailedCountGivesTheRasterBack) {
    for (const palette_case& c : cases()) {
        const int limit = 1 << std::stoi(c.depth);
        pm_file file = memory_file(c.image);
        int cols = 0, rows = 0, format = 0;
        unsigned maxval = 0;
        pnm_image image = pnm_readpnm(file, &cols, &rows, &maxval, &format);
        ASSERT_NE(image.held.data, nullptr) << c.what << ": the raster is held";
        const std::uint8_t* raster = image.held.data;
        const std::vector<std::uint8_t> before(raster, raster + image.raster_bytes);
        int count = -1;
        const std::optional<ppm_palette> palette = ppm_computepalette(image, limit, limit > 256 ? 2 : 1, &count);
        ASSERT_EQ(palette.has_value(), c.fits) << c.what;
        if (c.fits) {
            EXPECT_EQ(image.held.data, nullptr) << c.what;
            EXPECT_EQ(palette->positions(), raster) << c.what;
        } else {
            ASSERT_EQ(image.held.data, raster) << c.what;
            EXPECT_TRUE(std::equal(before.begin(), before.end(), image.held.data)) << c.what;
        }
    }
}

// Positions that would take more than is affordable are not recorded: the
// rows are made from the file again, each pixel looked up among the colours
// counted. The dump is the same, byte for byte; a colour that was not
// counted, found on that second reading, is a change to the file.
pm_settings positions_off_settings() {
    pm_settings s = pm_settings_in_force();
    s.positions_affordable = 0;
    return s;
}
struct positions_off : pm_settings_scope {
    positions_off() : pm_settings_scope(positions_off_settings()) {}
};

TEST(Palette, RowsMadeFromTheFileAgainAreTheSameBytes) {
    for (const palette_case& c : cases()) {
        const run_result recorded = run_inprocess({"-quiet", "-pseudodepth", c.depth}, c.image, feed::file);
        ASSERT_EQ(recorded.status, 0) << c.what << ": " << recorded.err;
        positions_off off;
        const run_result again = run_inprocess({"-quiet", "-pseudodepth", c.depth}, c.image, feed::file);
        EXPECT_EQ(again.status, 0) << c.what << ": " << again.err;
        EXPECT_TRUE(again.out == recorded.out) << c.what;
    }
    positions_off off;
    const std::string image = "P6 4 3 255\n" + std::string(36, '\x05');
    for (const bool known : {true, false}) {
        pm_fault_file file;
        pm_fault change;
        change.pass = 1;  // the rows' pass: the count's is the first
        change.offset = 11 + 15;
        change.change = [known](std::vector<std::uint8_t>& bytes) { bytes[11 + 15] = known ? 0x05 : 0x06; };
        file.faults.push_back(change);
        const run_result r = run_inprocess({"-quiet"}, image, feed::file, true, &file);
        EXPECT_TRUE(file.faults[0].struck);
        if (known) {
            EXPECT_EQ(r.status, 0) << r.err;
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, failure_line(pm_text::changed_colour, "stdin", 2ull, 2ull) + "\n");
        }
    }
}

// A palette whose positions were not recorded finds each pixel, a span at a
// time, where the recorded positions put it, in whichever table the count
// used (the first pixels' hash, the direct table, the hash of 8-bit or
// 16-bit colours), and agrees with ppm_lookupcolor; a colour it lacks stops
// the span at that pixel.
TEST(Palette, APaletteWithoutPositionsLooksEachPixelUpWhereTheRecordedPositionsPutIt) {
    for (const palette_case& c : cases()) {
        if (!c.fits) continue;
        const int limit = 1 << std::stoi(c.depth);
        const unsigned bytes = limit > 256 ? 2 : 1;
        const std::string path = temp_file(c.image);
        int cols = 0, rows = 0, format = 0, count = 0;
        unsigned maxval = 0;
        pm_file recorded_file = pm_openr(path.c_str());
        pnm_image recorded_image = pnm_readpnm(recorded_file, &cols, &rows, &maxval, &format);
        const std::optional<ppm_palette> recorded = ppm_computepalette(recorded_image, limit, bytes, &count);
        ASSERT_TRUE(recorded && recorded->positions() != nullptr) << c.what;
        positions_off off;
        pm_file file = pm_openr(path.c_str());
        pnm_image image = pnm_readpnm(file, &cols, &rows, &maxval, &format);
        const std::optional<ppm_palette> palette = ppm_computepalette(image, limit, bytes, &count);
        ASSERT_TRUE(palette && palette->positions() == nullptr) << c.what;
        const colorhash_table table =
            ppm_colorhisttocolorhash(palette->colours(), static_cast<int>(palette->colours().size()));
        const bool wide = image.form == pnm_sample_form::rgb16;
        const std::size_t pixel_bytes = wide ? 6 : 3;
        ppm_color absent{1, 2, 3};
        while (ppm_lookupcolor(table, absent) != ppm_not_found) ++absent.b;
        bool first_span = true;
        pnm_each_span(image, [&](const std::uint8_t* p, std::size_t k, std::uint64_t y, std::uint64_t x) {
            std::vector<std::uint8_t> got(k * bytes);
            EXPECT_EQ(palette->look_up(p, k, wide, got.data()), k) << c.what;
            const std::uint8_t* want = recorded->positions() + (y * image.width + x) * bytes;
            EXPECT_TRUE(std::equal(got.begin(), got.end(), want)) << c.what << ", row " << y << ", column " << x;
            for (std::size_t i = 0; i < k; ++i) {
                const std::uint8_t* px = p + pixel_bytes * i;
                const ppm_color colour = wide ? ppm_color{static_cast<std::uint16_t>(px[0] << 8 | px[1]),
                                                          static_cast<std::uint16_t>(px[2] << 8 | px[3]),
                                                          static_cast<std::uint16_t>(px[4] << 8 | px[5])}
                                              : ppm_color{px[0], px[1], px[2]};
                const std::uint32_t at = bytes == 1 ? got[i] : std::uint32_t{got[2 * i]} << 8 | got[2 * i + 1];
                EXPECT_EQ(ppm_lookupcolor(table, colour), at) << c.what << ", pixel " << i;
            }
            if (first_span && k > 2) {
                // The same span with a colour the palette lacks in its middle.
                std::vector<std::uint8_t> changed(p, p + pixel_bytes * k);
                const std::uint16_t v[3] = {absent.r, absent.g, absent.b};
                for (int s = 0; s < 3; ++s) {
                    if (wide) {
                        changed[pixel_bytes * (k / 2) + 2 * s] = static_cast<std::uint8_t>(v[s] >> 8);
                        changed[pixel_bytes * (k / 2) + 2 * s + 1] = static_cast<std::uint8_t>(v[s]);
                    } else {
                        changed[pixel_bytes * (k / 2) + s] = static_cast<std::uint8_t>(v[s]);
                    }
                }
                EXPECT_EQ(palette->look_up(changed.data(), k, wide, got.data()), k / 2) << c.what;
            }
            first_span = false;
            return true;
        });
    }
}

// An image whose top half takes `top` colours and whose bottom half takes
// colours from `bottom_from` to `bottom_from + bottom - 1` in descending
// order: the bottom meets shared colours in another order than the top, and
// some only it has.
std::string halves(unsigned top, unsigned bottom_from, unsigned bottom, int width, int height) {
    std::vector<unsigned> rgb;
    const unsigned pixels = static_cast<unsigned>(width * height);
    const unsigned half = static_cast<unsigned>(height / 2 * width);
    for (unsigned i = 0; i < pixels; ++i) {
        const unsigned c = i < half ? (i * 7) % top : bottom_from + bottom - 1 - i % bottom;
        rgb.insert(rgb.end(), {c % 256, (c * 5) % 256, c / 256 * 40 + 3});
    }
    return make_ppm(width, height, 255, rgb, false);
}

// A top half of more pixels than are counted before the halves share their
// first colours: the top meets 100 colours in its first 16384 pixels and 20
// more after them, the bottom half some of the first 100 and 51 of its own,
// so its own colours must be renumbered to follow the top's 120.
std::string late_colours() {
    std::vector<unsigned> rgb;
    const unsigned width = 256, height = 160, half = width * height / 2;
    for (unsigned i = 0; i < width * height; ++i) {
        unsigned c;
        if (i < half)
            c = i < 16384 ? i % 100 : 100 + i % 20;
        else
            c = i % 2 == 0 ? 200 - i / 2 % 51 : i % 100;
        rgb.insert(rgb.end(), {c % 256, (c * 5) % 256, c / 256 * 40 + 3});
    }
    return make_ppm(static_cast<int>(width), static_cast<int>(height), 255, rgb, false);
}

// Both halves meet many pixels of colours after the first ones, then more
// new colours: the top 100 colours in its first rows, 40 more in the next
// 86 rows, and 30 more, 30 of them new, in its last 50; the bottom half
// colours from `bottom_last` down, `bottom` of them, some the top's.
std::string late_in_both_halves(unsigned bottom_last, unsigned bottom) {
    std::vector<unsigned> rgb;
    const unsigned width = 256, height = 400;
    for (unsigned i = 0; i < width * height; ++i) {
        const unsigned row = i / width;
        unsigned c;
        if (row < 64)
            c = i % 100;
        else if (row < 150)
            c = 100 + i % 40;
        else if (row < 200)
            c = 140 + i % 30;
        else
            c = bottom_last - i % bottom;
        rgb.insert(rgb.end(), {c % 256, (c * 5) % 256, c / 256 * 40 + 3});
    }
    return make_ppm(static_cast<int>(width), static_cast<int>(height), 255, rgb, false);
}

run_result run_with_threads(unsigned threads, const palette_case& c) {
    pm_settings settings = pm_settings_in_force();
    settings.max_threads = threads;
    settings.min_bytes_each = 1;  // split even the smallest image
    const pm_settings_scope scope(settings);
    return run_inprocess({"-quiet", "-pseudodepth", c.depth}, c.image, feed::file);
}

// From a file, two threads count the halves of the raster and merge them: the
// dump must be the one a single thread makes, whichever half meets a colour
// first, and when the halves fit the colormap alone but not together.
TEST(PaletteThreads, HalvesGiveTheDumpOfOneThread) {
    std::vector<palette_case> all = cases();
    all.push_back(
        {"8-bit, the bottom half meets shared colours in another order", halves(100, 50, 150, 37, 41), "8", true});
    all.push_back({"8-bit, 256 colours together", halves(200, 100, 156, 37, 41), "8", true});
    all.push_back({"8-bit, 257 colours together, 256 in each half", halves(256, 1, 256, 37, 41), "8", false});
    all.push_back({"8-bit, 300 colours in the top half", halves(300, 0, 10, 37, 41), "8", false});
    all.push_back({"8-bit, both halves meet colours after the first pixels", late_colours(), "8", true});
    all.push_back(
        {"8-bit, both halves meet many pixels of late colours, 251 colours", late_in_both_halves(250, 120), "8", true});
    all.push_back({"8-bit, both halves meet many pixels of late colours, 301 colours", late_in_both_halves(300, 170),
                   "8", false});
    for (const palette_case& c : all) {
        const run_result one = run_with_threads(1, c);
        const run_result two = run_with_threads(2, c);
        ASSERT_EQ(one.status, 0) << c.what << ": " << one.err;
        EXPECT_EQ(parse_dump(one.out).field[f_visual_class], c.fits ? 3u : 5u) << c.what;
        EXPECT_EQ(two.status, one.status) << c.what;
        EXPECT_EQ(two.err, one.err) << c.what;
        EXPECT_TRUE(two.out == one.out) << c.what << ": the dumps differ";
    }
}

// Every 16-bit sample at maxval 65535, to DirectColor and to 8-bit greys:
// each level is the sample * 255 / 65535, rounded down.
TEST(Palette, FullRangeSixteenBitSamplesScaleExactly) {
    std::vector<unsigned> grey(65536), rgb;
    for (unsigned v = 0; v < 65536; ++v) {
        grey[v] = v;
        rgb.insert(rgb.end(), {v, 65535 - v, v ^ 0x5A5Au});
    }
    auto level = [](unsigned v) { return static_cast<unsigned char>(v * 255u / 65535u); };
    const dump_view colour = parse_dump(run_toxwd({"-quiet"}, make_ppm(256, 256, 65535, rgb, false)).out);
    const dump_view direct_grey =
        parse_dump(run_toxwd({"-quiet", "-directcolor"}, make_pgm(256, 256, 65535, grey, false)).out);
    const dump_view static_grey = parse_dump(run_toxwd({"-quiet"}, make_pgm(256, 256, 65535, grey, false)).out);
    ASSERT_EQ(colour.rows.size(), 4u * 65536);
    ASSERT_EQ(direct_grey.rows.size(), 4u * 65536);
    ASSERT_EQ(static_grey.rows.size(), 65536u);
    for (unsigned v = 0; v < 65536; ++v) {
        const std::string word{'\0', static_cast<char>(level(v)), static_cast<char>(level(65535 - v)),
                               static_cast<char>(level(v ^ 0x5A5Au))};
        ASSERT_EQ(colour.rows.substr(4 * v, 4), word) << v;
        ASSERT_EQ(direct_grey.rows.substr(4 * v + 1, 3), std::string(3, static_cast<char>(level(v)))) << v;
        ASSERT_EQ(static_cast<unsigned char>(static_grey.rows[v]), level(v)) << v;
    }
}

// A palette of thousands of colours at a maxval that needs scaling: every
// pixel's colormap entry holds its own colour, each component * 65535 /
// maxval rounded down, past every run the entries are written in.
TEST(Palette, EveryEntryOfALargePaletteHoldsItsColourScaled) {
    const unsigned w = 100, h = 100, maxval = 1000;
    std::vector<unsigned> rgb;
    for (unsigned i = 0; i < w * h; ++i) rgb.insert(rgb.end(), {i % maxval, (i * 7) % (maxval + 1), i / 10});
    const dump_view d = parse_dump(run_toxwd({"-quiet", "-pseudodepth", "16"}, make_ppm(w, h, maxval, rgb, false)).out);
    ASSERT_EQ(d.colours.size(), std::size_t{w} * h);  // every pixel a colour of its own
    ASSERT_EQ(d.rows.size(), 2u * w * h);
    auto scaled = [](unsigned v) { return static_cast<std::uint16_t>(v * 65535u / maxval); };
    for (unsigned i = 0; i < w * h; ++i) {
        const std::uint16_t position = be16(d.rows, 2 * i);
        ASSERT_LT(position, d.colours.size()) << i;
        const dump_entry& e = d.colours[position];
        EXPECT_EQ(e.pixel, position) << i;
        EXPECT_EQ(e.flags, 7) << i;
        EXPECT_EQ(e.red, scaled(rgb[3 * i])) << i;
        EXPECT_EQ(e.green, scaled(rgb[3 * i + 1])) << i;
        EXPECT_EQ(e.blue, scaled(rgb[3 * i + 2])) << i;
    }
}

}  // namespace
