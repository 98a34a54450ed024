// Colour reduction through the library: at most N colours, every pixel on its
// exactly nearest entry without dithering (against a brute-force search), the
// same bytes whether the raster is held or kept in its file, a quality floor
// on photographs, and the failures of a file that changes between passes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "imagelib/colors/ppm_reduce.h"
#include "imagelib/system/pm_settings.h"
#include "harness/input_fault.h"
#include "support.h"

namespace {

struct reduced {
    bool kept_in_file = false;
    std::uint64_t distinct = 0;  // colours counted
    bool distinct_exact = true;
    bool reduced = false;
    ppm_color_list colours;
    std::vector<std::uint32_t> positions;
    unsigned maxval = 0;
    int width = 0, height = 0;
    int channels = 3;
    std::vector<unsigned> samples;  // the input's, as read
};

// Reads `bytes` (from memory like a pipe, or from a regular file, which keeps
// a raw raster there) and reduces it to `colours`.
reduced reduce(const std::string& bytes, source from, int colours, bool dither) {
    pm_file file = from == source::memory ? memory_file(bytes) : pm_openr(temp_file(bytes).c_str());
    int w, h, format;
    unsigned maxval;
    pnm_image image = pnm_readpnm(file, &w, &h, &maxval, &format);
    reduced r;
    r.kept_in_file = image.data() == nullptr;
    r.maxval = maxval;
    r.width = w;
    r.height = h;
    r.channels = pnm_channels(image.form);
    const bool wide = pnm_is_wide(image.form);
    pnm_each_span(image, [&](const std::uint8_t* p, std::size_t k, std::uint64_t, std::uint64_t) {
        for (std::size_t i = 0; i < k * static_cast<std::size_t>(r.channels); ++i)
            r.samples.push_back(wide ? static_cast<unsigned>(p[2 * i]) << 8 | p[2 * i + 1] : p[i]);
        return true;
    });
    const unsigned bytes_each = colours > 256 ? 2 : 1;
    ppm_reduction reduction = ppm_reducecolors(image, colours, dither, bytes_each);
    r.distinct = reduction.distinct;
    r.distinct_exact = reduction.distinct_exact;
    r.reduced = reduction.reduced;
    const ppm_palette& palette = reduction.palette.value();
    r.colours = palette.colours();
    const std::uint8_t* positions = palette.positions();
    const std::size_t pixels = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    for (std::size_t i = 0; i < pixels; ++i)
        r.positions.push_back(
            bytes_each == 1 ? positions[i] : static_cast<std::uint32_t>(positions[2 * i]) << 8 | positions[2 * i + 1]);
    return r;
}

std::uint32_t lcg(std::uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

// Samples clustered around a few centres, so that the colormap has work to do
// and some pixels sit exactly between entries.
std::vector<unsigned> clustered(std::size_t samples, unsigned maxval, int channels, std::uint32_t seed) {
    std::vector<unsigned> centres;
    for (int c = 0; c < 7 * channels; ++c) centres.push_back(lcg(seed) % (maxval + 1));
    std::vector<unsigned> s;
    const unsigned spread = maxval / 8 + 1;
    for (std::size_t i = 0; i < samples; i += static_cast<std::size_t>(channels)) {
        const unsigned centre = lcg(seed) % 7;
        for (int c = 0; c < channels; ++c) {
            const long v =
                static_cast<long>(centres[centre * static_cast<unsigned>(channels) + static_cast<unsigned>(c)]) +
                static_cast<long>(lcg(seed) % (2 * spread + 1)) - static_cast<long>(spread);
            s.push_back(static_cast<unsigned>(std::clamp<long>(v, 0, maxval)));
        }
    }
    return s;
}

struct image_case {
    std::string what;
    int width, height, channels;
    unsigned maxval;
    int colours;
    std::string image() const {
        const std::vector<unsigned> s = clustered(static_cast<std::size_t>(width * height * channels), maxval, channels,
                                                  static_cast<std::uint32_t>(width * 7919 + colours));
        return channels == 3 ? make_ppm(width, height, maxval, s, false) : make_pgm(width, height, maxval, s, false);
    }
};

const std::vector<image_case>& cases() {
    static const std::vector<image_case> all = {
        {"8-bit colour, 16 colours", 37, 23, 3, 255, 16},
        {"8-bit colour, 200 colours", 61, 47, 3, 255, 200},
        {"colour of maxval 15, 5 colours (many ties)", 29, 31, 3, 15, 5},
        {"16-bit colour, 50 colours", 41, 29, 3, 65535, 50},
        {"16-bit colour of maxval 1000, 300 colours", 53, 41, 3, 1000, 300},
        {"8-bit grey, 7 levels", 43, 19, 1, 255, 7},
        {"16-bit grey, 100 levels", 67, 33, 1, 65535, 100},
        {"wide row, 8-bit colour, 2 colours", 1500, 2, 3, 255, 2},
    };
    return all;
}

std::uint64_t distance(const ppm_color& e, const unsigned* px, int channels) {
    const unsigned r = px[0], g = channels == 3 ? px[1] : px[0], b = channels == 3 ? px[2] : px[0];
    const auto d = [](unsigned a, unsigned b) {
        return static_cast<std::uint64_t>((static_cast<long long>(a) - b) * (static_cast<long long>(a) - b));
    };
    return d(e.r, r) + d(e.g, g) + d(e.b, b);
}

TEST(Reduce, WithoutDitheringEveryPixelTakesItsNearestEntryOfAtMostNColours) {
    for (const image_case& c : cases()) {
        for (source from : both_sources) {
            const reduced r = reduce(c.image(), from, c.colours, false);
            const std::string what = c.what + (from == source::file ? ", file" : ", memory");
            ASSERT_GT(r.distinct, static_cast<std::uint64_t>(c.colours)) << what << ": the fixture needs reducing";
            ASSERT_TRUE(r.reduced) << what;
            ASSERT_LE(r.colours.size(), static_cast<std::size_t>(c.colours)) << what;
            ASSERT_FALSE(r.colours.empty()) << what;
            for (const ppm_color& e : r.colours) {
                ASSERT_LE(std::max({e.r, e.g, e.b}), r.maxval) << what;
                if (c.channels == 1) {
                    ASSERT_TRUE(e.r == e.g && e.g == e.b) << what;
                }
            }
            for (std::size_t i = 0; i < r.positions.size(); ++i) {
                const unsigned* px = &r.samples[i * static_cast<std::size_t>(c.channels)];
                std::size_t best = 0;
                for (std::size_t e = 1; e < r.colours.size(); ++e)
                    if (distance(r.colours[e], px, c.channels) < distance(r.colours[best], px, c.channels)) best = e;
                ASSERT_EQ(r.positions[i], best) << what << ", pixel " << i;
            }
        }
    }
}

TEST(Reduce, DitheringUsesAtMostNColoursAndKeepsTheImagesMean) {
    for (const image_case& c : cases()) {
        const reduced r = reduce(c.image(), source::memory, c.colours, true);
        ASSERT_LE(r.colours.size(), static_cast<std::size_t>(c.colours)) << c.what;
        // Error diffusion carries every pixel's error on: the mean of each
        // channel stays within 2 % of the range of the input's (what a
        // nearest-colour mapping need not do).
        for (int ch = 0; ch < 3; ++ch) {
            double in = 0, out = 0;
            for (std::size_t i = 0; i < r.positions.size(); ++i) {
                ASSERT_LT(r.positions[i], r.colours.size()) << c.what;
                in += r.samples[i * static_cast<std::size_t>(c.channels) +
                                (c.channels == 3 ? static_cast<std::size_t>(ch) : 0)];
                const ppm_color& e = r.colours[r.positions[i]];
                out += ch == 0 ? e.r : ch == 1 ? e.g : e.b;
            }
            const double n = static_cast<double>(r.positions.size());
            EXPECT_NEAR(in / n, out / n, 0.02 * r.maxval) << c.what << ", channel " << ch;
        }
    }
}

TEST(Reduce, HeldAndKeptRastersGiveTheSameColoursAndPositionsEveryTime) {
    for (const image_case& c : cases()) {
        for (bool dither : {false, true}) {
            const std::string image = c.image();
            const reduced held = reduce(image, source::memory, c.colours, dither);
            const reduced kept = reduce(image, source::file, c.colours, dither);
            const reduced again = reduce(image, source::memory, c.colours, dither);
            ASSERT_TRUE(kept.kept_in_file) << c.what;
            ASSERT_FALSE(held.kept_in_file) << c.what;
            for (const reduced* other : {&kept, &again}) {
                ASSERT_EQ(other->colours.size(), held.colours.size()) << c.what;
                for (std::size_t e = 0; e < held.colours.size(); ++e)
                    ASSERT_EQ(ppm_key48(other->colours[e]), ppm_key48(held.colours[e])) << c.what << ", entry " << e;
                ASSERT_EQ(other->positions, held.positions) << c.what << (dither ? ", dithered" : "");
            }
        }
    }
}

// Colours that fit already are kept: a colour image's palette is the one
// counting gives, in order of first appearance, with the same positions;
// grey levels that fit give none. Only an image that needs reducing is
// announced as being reduced.
TEST(Reduce, ColoursThatFitAlreadyAreKeptAsCountingFindsThem) {
    std::vector<unsigned> rgb, grey;
    for (unsigned i = 0; i < 600; ++i) {
        rgb.insert(rgb.end(), {200 - i * 7 % 5 * 30, i * 7 % 5, 9});
        grey.push_back(i * 3 % 7 * 20);
    }
    for (source from : both_sources) {
        for (const int colours : {5, 4}) {
            const std::string bytes = make_ppm(30, 20, 255, rgb, false);
            pm_file file = from == source::memory ? memory_file(bytes) : pm_openr(temp_file(bytes).c_str());
            int w, h, format, count = 0;
            unsigned maxval;
            pnm_image image = pnm_readpnm(file, &w, &h, &maxval, &format);
            const std::optional<ppm_color_list> counted = ppm_computecolorhist(image, 256, &count);
            int announced = 0;
            const ppm_reduction r = ppm_reducecolors(image, colours, true, 1, [&] { ++announced; });
            EXPECT_EQ(r.distinct, 5u);
            EXPECT_EQ(r.reduced, colours < 5);
            EXPECT_EQ(announced, colours < 5 ? 1 : 0);
            ASSERT_TRUE(r.palette && r.palette->positions() != nullptr);
            if (colours < 5) continue;
            ASSERT_EQ(r.palette->colours().size(), counted->size());
            for (std::size_t i = 0; i < counted->size(); ++i)
                EXPECT_EQ(ppm_key48(r.palette->colours()[i]), ppm_key48((*counted)[i])) << i;
            for (std::size_t i = 0; i < 600; ++i)
                ASSERT_EQ(ppm_key48(r.palette->colours()[r.palette->positions()[i]]),
                          ppm_key48({static_cast<std::uint16_t>(rgb[3 * i]), static_cast<std::uint16_t>(rgb[3 * i + 1]),
                                     static_cast<std::uint16_t>(rgb[3 * i + 2])}))
                    << i;
        }
        const std::string bytes = make_pgm(30, 20, 255, grey, false);
        pm_file file = from == source::memory ? memory_file(bytes) : pm_openr(temp_file(bytes).c_str());
        int w, h, format;
        unsigned maxval;
        pnm_image image = pnm_readpnm(file, &w, &h, &maxval, &format);
        const ppm_reduction r =
            ppm_reducecolors(image, 7, true, 1, [] { ADD_FAILURE() << "greys that fit announced"; });
        EXPECT_EQ(r.distinct, 7u);
        EXPECT_FALSE(r.reduced);
        EXPECT_FALSE(r.palette.has_value());
    }
}

TEST(Reduce, HistogramCountsDistinctColoursExactlyOrSaysItStopped) {
    // 8-bit colour and grey: exact. 16-bit colour: exact up to the bound.
    std::vector<unsigned> rgb;
    for (unsigned i = 0; i < 1000; ++i) rgb.insert(rgb.end(), {i % 10, i / 10 % 10, i % 7});  // 10 * 10 * 7 colours
    EXPECT_EQ(reduce(make_ppm(100, 10, 255, rgb, false), source::memory, 4, false).distinct, 700u);
    std::vector<unsigned> grey;
    for (unsigned i = 0; i < 1000; ++i) grey.push_back(i * 37 % 301);
    EXPECT_EQ(reduce(make_pgm(100, 10, 65535, grey, false), source::file, 4, false).distinct, 301u);
    std::vector<unsigned> wide;
    const unsigned pixels = static_cast<unsigned>(ppm_distinct_bound) + 5;
    for (unsigned i = 0; i < pixels; ++i) wide.insert(wide.end(), {i % 65536, i / 65536, 7});
    const reduced h = reduce(make_ppm(static_cast<int>(pixels), 1, 65535, wide, false), source::memory, 16, false);
    EXPECT_FALSE(h.distinct_exact);
    EXPECT_EQ(h.distinct, ppm_distinct_bound);
    wide.resize(3 * (pixels - 10));
    const reduced below =
        reduce(make_ppm(static_cast<int>(pixels - 10), 1, 65535, wide, false), source::memory, 16, false);
    EXPECT_TRUE(below.distinct_exact);
    EXPECT_EQ(below.distinct, pixels - 10);
}

TEST(Reduce, AFileThatChangesDuringEitherPassEndsTheRun) {
    // Maxval 200: the reader checks the samples on its own pass (pass 0), so
    // the histogram is pass 1 and the mapping pass 2; each finds the sample
    // that the change put above maxval, and says the file changed.
    const image_case c{"8-bit colour", 40, 30, 3, 200, 8};
    const std::string image = c.image();
    for (int pass : {1, 2}) {
        pm_fault_file file;
        file.bytes.assign(image.begin(), image.end());
        file.faults.push_back({pass, 0, [](std::vector<std::uint8_t>& b) { b[b.size() - 50] = 0xFF; }, 0, false});
        try {
            pm_file in = pm_openr_input(pm_input_fault(file), "img");
            int w, h, format;
            unsigned maxval;
            pnm_image img = pnm_readpnm(in, &w, &h, &maxval, &format);
            ASSERT_EQ(img.data(), nullptr);
            ppm_reducecolors(img, c.colours, true, 1);
            ADD_FAILURE() << "pass " << pass << ": the change went unnoticed";
        } catch (const pm_stop& stop) {
            EXPECT_EQ(stop.kind, pm_failure::changed_file) << "pass " << pass << ": " << stop.message;
            const std::string line = failure_line(pm_text::changed_sample, "img", 255u, 0ull, 0ull, 0u);
            EXPECT_EQ(stop.message.rfind(line.substr(0, line.find(" at row")), 0), 0u) << stop.message;
        }
        EXPECT_TRUE(file.faults[0].struck) << "pass " << pass;
    }
}

// The photographs, read through ImageMagick's convert; PSNR over RGB, and
// after a Gaussian blur of sigma 1 (what the eye sees of dithering).
std::string read_command(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    ::pclose(p);
    return out;
}

// A photograph of tests/photos as a PPM of `depth` bits, read through
// convert; empty, with `why` saying so, when convert is missing. The
// photographs are part of the tree: a missing one is a failure.
std::string photograph(const std::string& name, int depth, std::string& why) {
    const std::string png = std::string(TOXWD_PHOTOS) + "/" + name + ".png";
    std::FILE* f = std::fopen(png.c_str(), "rb");
    if (f == nullptr) {
        ADD_FAILURE() << "no " << png;
        why = "no " + png;
        return "";
    }
    std::fclose(f);
    const std::string ppm =
        read_command("convert '" + png + "' -depth " + std::to_string(depth) + " ppm:- 2>/dev/null");
    if (ppm.empty()) why = "no convert to read " + png;
    return ppm;
}

std::vector<double> blurred(const std::vector<double>& rgb, int w, int h) {
    std::vector<double> kernel;
    for (int d = -4; d <= 4; ++d) kernel.push_back(std::exp(-d * d / 2.0));
    double sum = 0;
    for (double k : kernel) sum += k;
    for (double& k : kernel) k /= sum;
    auto pass = [&](const std::vector<double>& in, bool across) {
        std::vector<double> out(in.size(), 0.0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int d = -4; d <= 4; ++d) {
                    const int sx = across ? std::clamp(x + d, 0, w - 1) : x,
                              sy = across ? y : std::clamp(y + d, 0, h - 1);
                    for (int c = 0; c < 3; ++c)
                        out[(static_cast<std::size_t>(y) * w + x) * 3 + c] +=
                            kernel[d + 4] * in[(static_cast<std::size_t>(sy) * w + sx) * 3 + c];
                }
        return out;
    };
    return pass(pass(rgb, true), false);
}

double psnr(const std::vector<double>& a, const std::vector<double>& b, double maxval) {
    double se = 0;
    for (std::size_t i = 0; i < a.size(); ++i) se += (a[i] - b[i]) * (a[i] - b[i]);
    return 10 * std::log10(maxval * maxval * static_cast<double>(a.size()) / se);
}

TEST(Reduce, PhotographsAt64ColoursMeetTheirQualityFloors) {
    // Floors: what a widely used palette quantiser reaches on each without
    // dithering, and a widely used converter's Floyd-Steinberg after the blur.
    struct photo {
        const char* name;
        double nearest, dithered_blurred;
    };
    const std::string folder = TOXWD_PHOTOS;
    int measured = 0;
    for (const photo& p : {photo{"astronaut", 33.2, 38.4}, photo{"chelsea", 36.0, 41.4}, photo{"coffee", 35.5, 42.7},
                           photo{"rocket", 36.3, 44.6}}) {
        std::string why;
        const std::string ppm = photograph(p.name, 8, why);
        if (ppm.empty()) continue;
        ++measured;
        for (bool dither : {false, true}) {
            const reduced r = reduce(ppm, source::memory, 64, dither);
            ASSERT_LE(r.colours.size(), 64u) << p.name;
            std::vector<double> in(r.samples.begin(), r.samples.end()), out;
            for (std::uint32_t e : r.positions)
                out.insert(out.end(), {double(r.colours[e].r), double(r.colours[e].g), double(r.colours[e].b)});
            if (!dither) {
                EXPECT_GE(psnr(in, out, r.maxval), p.nearest) << p.name;
            } else {
                EXPECT_GE(psnr(blurred(in, r.width, r.height), blurred(out, r.width, r.height), r.maxval),
                          p.dithered_blurred)
                    << p.name;
            }
        }
    }
    if (measured == 0) GTEST_SKIP() << "no convert to read the photographs in " << folder;
}

TEST(Reduce, CoffeeAt16ColoursWithoutDitheringMeetsItsFloor) {
    // Few entries leave k-means stuck where one entry serves little; the
    // floor is what a widely used palette quantiser reaches without dithering.
    std::string why;
    const std::string ppm = photograph("coffee", 8, why);
    if (ppm.empty()) GTEST_SKIP() << why;
    const reduced r = reduce(ppm, source::memory, 16, false);
    ASSERT_LE(r.colours.size(), 16u);
    std::vector<double> in(r.samples.begin(), r.samples.end()), out;
    for (std::uint32_t e : r.positions)
        out.insert(out.end(), {double(r.colours[e].r), double(r.colours[e].g), double(r.colours[e].b)});
    EXPECT_GE(psnr(in, out, r.maxval), 29.66);
}

// The reducer's passes have loops for AVX2 beside those for any processor:
// on a processor that has it, both give the same colormap and positions, in
// 8 bits (maxval 255 and below) and 16, dithered or not.
TEST(Reduce, EveryProcessorLevelGivesTheSameColoursAndPositions) {
    std::string why;
    const std::string ppm8 = photograph("chelsea", 8, why), ppm16 = photograph("chelsea", 16, why);
    if (ppm8.empty() || ppm16.empty()) GTEST_SKIP() << why;
    const reduced full = reduce(ppm8, source::memory, 2, false);
    std::vector<unsigned> scaled;
    for (unsigned v : full.samples) scaled.push_back((v * 100 + 127) / 255);
    const std::string ppm100 = make_ppm(full.width, full.height, 100, scaled, false);
    pm_settings portable = pm_settings_in_force();
    portable.cpu = pm_cpu_level::none;
    for (const auto& [name, image] : {std::pair{"8-bit", ppm8}, {"16-bit", ppm16}, {"maxval 100", ppm100}})
        for (int colours : {256, 16})
            for (bool dither : {false, true}) {
                const reduced fast = reduce(image, source::file, colours, dither);
                const pm_settings_scope plain(portable);
                const reduced slow = reduce(image, source::file, colours, dither);
                const std::string what =
                    std::string(name) + ", " + std::to_string(colours) + (dither ? " dithered" : " nearest");
                EXPECT_EQ(fast.distinct, slow.distinct) << what;
                auto keys = [](const ppm_color_list& list) {
                    std::vector<std::uint64_t> k;
                    for (const ppm_color& c : list) k.push_back(ppm_key48(c));
                    return k;
                };
                EXPECT_TRUE(keys(fast.colours) == keys(slow.colours)) << what;
                EXPECT_TRUE(fast.positions == slow.positions) << what;
            }
}

// 320 colours packed into a few cells of the histogram (4 x 10 x 8 levels):
// the colormap still takes all 256 entries, and the nearest mapping leaves
// each pixel within a level or so of its colour.
TEST(Reduce, ColoursPackedInFewCellsStillFillTheColormap) {
    std::vector<unsigned> rgb;
    for (unsigned i = 0; i < 320 * 40; ++i) {
        const unsigned c = (i * 7) % 320;
        rgb.insert(rgb.end(), {100 + c / 80, 100 + c / 8 % 10, 100 + c % 8});
    }
    const std::string image = make_ppm(320, 40, 255, rgb, false);
    for (bool dither : {false, true}) {
        const reduced r = reduce(image, source::memory, 256, dither);
        EXPECT_EQ(r.distinct, 320u);
        EXPECT_EQ(r.colours.size(), 256u) << (dither ? "dithered" : "nearest");
        if (dither) continue;
        std::vector<double> in(r.samples.begin(), r.samples.end()), out;
        for (std::uint32_t e : r.positions)
            out.insert(out.end(), {double(r.colours[e].r), double(r.colours[e].g), double(r.colours[e].b)});
        EXPECT_GE(psnr(in, out, r.maxval), 55.0);
    }
}

// PSNR over RGB of a reduced picture against its own samples, at its maxval;
// after a slight blur of both for dithering, which is what the eye sees.
double reduced_psnr(const reduced& r, bool dither, double peak = 0) {
    if (peak == 0) peak = r.maxval;
    std::vector<double> in(r.samples.begin(), r.samples.end()), out;
    for (std::uint32_t e : r.positions)
        out.insert(out.end(), {double(r.colours[e].r), double(r.colours[e].g), double(r.colours[e].b)});
    if (dither) return psnr(blurred(in, r.width, r.height), blurred(out, r.width, r.height), peak);
    return psnr(in, out, peak);
}

// 16-bit pictures whose colours fill fewer cells of the histogram than the
// colormap may hold: each gets at least the entries its 8-bit version (its
// samples rounded to 8 bits) gets, and comes within a bound of its quality,
// each against its own samples over its own range. Colours few enough to be
// counted exactly, and more than that.
TEST(Reduce, A16BitPictureInFewCellsGetsAtLeastTheEntriesOfIts8BitVersion) {
    struct picture {
        std::string what;
        int width, height, colours;
        std::vector<unsigned> rgb;  // 16-bit samples
    };
    std::vector<picture> pictures;
    {
        // 320 colours in a few cells, each 8-bit level times 257.
        picture p{"320 colours in few cells", 320, 40, 256, {}};
        for (unsigned i = 0; i < 320 * 40; ++i) {
            const unsigned c = (i * 7) % 320;
            for (unsigned v : {100 + c / 80, 100 + c / 8 % 10, 100 + c % 8}) p.rgb.push_back(v * 257);
        }
        pictures.push_back(std::move(p));
    }
    {
        // 65536 colours inside one cell (1024 levels an axis).
        picture p{"a gradient of 65536 colours in one cell", 256, 256, 16, {}};
        for (unsigned y = 0; y < 256; ++y)
            for (unsigned x = 0; x < 256; ++x) p.rgb.insert(p.rgb.end(), {4 * x, 4 * y, 300});
        pictures.push_back(std::move(p));
    }
    {
        // 12-bit samples written unscaled at maxval 65535, with the noise of
        // a sensor's last bits: more colours than the count lists.
        picture p{"12-bit samples at maxval 65535", 400, 400, 256, {}};
        std::uint32_t seed = 11;
        for (unsigned y = 0; y < 400; ++y)
            for (unsigned x = 0; x < 400; ++x)
                p.rgb.insert(p.rgb.end(),
                             {10 * x + lcg(seed) % 16, 10 * y + lcg(seed) % 16, 5 * (x + y) + lcg(seed) % 16});
        pictures.push_back(std::move(p));
    }
    for (const picture& p : pictures) {
        std::vector<unsigned> rgb8;
        for (unsigned v : p.rgb) rgb8.push_back((v * 255 + 32767) / 65535);
        const std::string image16 = make_ppm(p.width, p.height, 65535, p.rgb, false),
                          image8 = make_ppm(p.width, p.height, 255, rgb8, false);
        for (bool dither : {false, true}) {
            const std::string what = p.what + (dither ? ", dithered" : ", nearest");
            const reduced r8 = reduce(image8, source::memory, p.colours, dither);
            const reduced r16 = reduce(image16, source::memory, p.colours, dither);
            ASSERT_GT(r8.distinct, static_cast<std::uint64_t>(p.colours)) << what;
            EXPECT_LE(r16.colours.size(), static_cast<std::size_t>(p.colours)) << what;
            EXPECT_GE(r16.colours.size(), r8.colours.size()) << what;
            const double q8 = reduced_psnr(r8, dither), q16 = reduced_psnr(r16, dither);
            EXPECT_GE(q16, q8 - 1.0) << what << ": " << q16 << " dB against " << q8;
        }
    }
}

// 12-bit samples written unscaled at maxval 65535 lie in a sixteenth of the
// range: they are reduced as well as the same samples at maxval 4095 (the
// error in samples within 0.5 dB), not with a few coarse boxes and lookups.
TEST(Reduce, TwelveBitSamplesAtMaxval65535ReduceAsWellAsAtMaxval4095) {
    const int width = 200, height = 150;
    std::vector<unsigned> rgb;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const unsigned u = static_cast<unsigned>(x), v = static_cast<unsigned>(y);
            rgb.insert(rgb.end(), {20 * u, 27 * v, (2048 + 13 * u - 11 * v) % 4096});
        }
    for (bool dither : {false, true}) {
        const reduced deep = reduce(make_ppm(width, height, 65535, rgb, false), source::memory, 256, dither);
        const reduced own = reduce(make_ppm(width, height, 4095, rgb, false), source::memory, 256, dither);
        EXPECT_EQ(deep.colours.size(), own.colours.size()) << dither;
        EXPECT_GE(reduced_psnr(deep, dither, 4095), reduced_psnr(own, dither, 4095) - 0.5)
            << (dither ? "dithered" : "nearest");
    }
}

}  // namespace
