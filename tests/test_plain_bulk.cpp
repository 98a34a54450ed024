// Plain rasters large enough to go through the reader's block-wise paths:
// tokens of every length straddle blocks and buffer refills, separators of
// every kind, rows that end anywhere in a block. Each must give the raster
// its raw twin gives, and an error deep inside must be reported exactly as
// near the start.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "imagelib/system/pm.h"
#include "imagelib/pnm/pnm.h"
#include "support.h"

namespace {

// How write_plain separates samples. single puts a space after a sample, or a newline once the
// line is long enough; mixed draws one of nine separators at random; zeros spaces like single but
// pads numbers in front; packed writes digits back to back and breaks the line after 70.
enum class spacing { single, mixed, zeros, packed };

// Plain text of `samples`, separated as `how` says; offsets[i] is where
// sample i starts.
struct plain_text {
    std::string text;
    // Counted from the start of the whole text, header included, so an entry can be compared
    // directly with a byte offset in an error message.
    std::vector<std::size_t> offsets;
};

// Builds header and raster in one pass. A maxval of 0 leaves the maxval line out, as P1 needs.
// Only mixed and zeros draw from rng; with single, the same samples always give the same text.
plain_text write_plain(const char* magic, int w, int h, unsigned maxval, const std::vector<unsigned>& samples,
                       spacing how, std::mt19937& rng) {
    plain_text out;
    out.text = std::string(magic) + "\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
    if (maxval != 0) out.text += std::to_string(maxval) + "\n";
    static const char* const separators[] = {" ", "  ", "\n", "\t", "\r\n", " \n", "\f", "\v", "\r"};
    std::size_t line = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Taken before the token is added, so with zeros it points at the first padding zero, not
        // at the first significant digit.
        out.offsets.push_back(out.text.size());
        std::string token = std::to_string(samples[i]);
        if (how == spacing::zeros) token.insert(0, rng() % 11, '0');  // up to 11 digits in all
        out.text += token;
        // Counts digits only, not separators. With five-digit samples under single, 13 tokens make
        // 65 and the 14th makes 70, so the newline follows the 14th.
        line += token.size();
        if (how == spacing::packed) {
            if (line >= 70) {
                out.text += '\n';
                line = 0;
            }
        } else if (how == spacing::mixed) {
            out.text += separators[rng() % std::size(separators)];
        } else {
            out.text += line >= 68 ? "\n" : " ";
            if (line >= 68) line = 0;
        }
    }
    return out;
}

// Values run from 0 to maxval inclusive, so maxval + 1 must not wrap to 0.
std::vector<unsigned> random_samples(std::size_t n, unsigned maxval, std::mt19937& rng) {
    std::vector<unsigned> s(n);
    for (auto& v : s) v = rng() % (maxval + 1);
    return s;
}

TEST(PlainBulk, SameRasterAsTheRawForm) {
    struct image_case {
        char kind;  // '1', '2' or '3'
        int w, h;
        unsigned maxval;
    };
    // The P1 widths 7, 8, 9 and 63, 64, 65 lie on either side of a whole byte and of 64 pixels, so
    // rows end just before, at and just after those edges.
    const image_case cases[] = {
        {'1', 1, 3000, 1},    {'1', 7, 2000, 1},      {'1', 8, 2000, 1},    {'1', 9, 2000, 1},     {'1', 63, 300, 1},
        {'1', 64, 300, 1},    {'1', 65, 300, 1},      {'1', 1000, 150, 1},  {'2', 500, 150, 1},    {'2', 700, 150, 9},
        {'2', 333, 300, 255}, {'2', 301, 200, 65535}, {'3', 400, 150, 255}, {'3', 123, 150, 1000},
    };
    // A fixed seed, so a failing case comes back on the next run.
    std::mt19937 rng(12345);
    for (const auto& c : cases) {
        const std::size_t channels = c.kind == '3' ? 3 : 1;
        const std::size_t n = static_cast<std::size_t>(c.w) * static_cast<std::size_t>(c.h) * channels;
        const std::vector<unsigned> samples = random_samples(n, c.kind == '1' ? 1 : c.maxval, rng);
        std::string raw;
        if (c.kind == '1')
            raw = make_pbm(c.w, c.h, std::vector<int>(samples.begin(), samples.end()), false);
        else if (c.kind == '2')
            raw = make_pgm(c.w, c.h, c.maxval, samples, false);
        else
            raw = make_ppm(c.w, c.h, c.maxval, samples, false);
        const read_outcome expected = read_image(raw, source::memory);
        // Stops here if the raw form fails, since there would be no raster to hold the plain forms
        // against.
        ASSERT_TRUE(expected.ok) << expected.error;
        const char* magic = c.kind == '1' ? "P1" : c.kind == '2' ? "P2" : "P3";
        for (spacing how : {spacing::single, spacing::mixed, spacing::zeros, spacing::packed}) {
            if (how == spacing::packed && c.kind != '1') continue;  // only P1 digits need no separator
            if (how == spacing::zeros && c.kind == '1') continue;   // each P1 digit is a pixel
            const plain_text plain = write_plain(magic, c.w, c.h, c.kind == '1' ? 0 : c.maxval, samples, how, rng);
            const read_outcome got = read_image(plain.text, source::memory);
            ASSERT_TRUE(got.ok) << magic << " " << c.w << "x" << c.h << " spacing " << static_cast<int>(how) << ": "
                                << got.error;
            EXPECT_TRUE(got.raster == expected.raster)
                << magic << " " << c.w << "x" << c.h << " maxval " << c.maxval << " spacing " << static_cast<int>(how);
        }
    }
}

TEST(PlainBulk, ErrorsFarIntoTheRasterAreReportedExactly) {
    std::mt19937 rng(777);
    const int w = 400, h = 300;
    // Counted in samples, not pixels. For P1 and P2 it is row 247, column 366; for P3 it is pixel
    // 32921, so row 83, column 122.
    const std::size_t bad = 98765;  // a sample far into the raster, in row 247
    using ull = unsigned long long;
    // Rows and columns count from 1, and a P3 sample is first reduced to its pixel.
    auto row = [&](std::size_t sample, std::size_t channels) { return static_cast<ull>(sample / channels / w + 1); };
    auto column = [&](std::size_t sample, std::size_t channels) { return static_cast<ull>(sample / channels % w + 1); };
    for (char kind : {'2', '3'}) {
        const std::size_t channels = kind == '3' ? 3 : 1;
        const unsigned maxval = kind == '3' ? 1000 : 200;
        std::vector<unsigned> samples = random_samples(static_cast<std::size_t>(w) * h * channels, maxval, rng);
        const char* magic = kind == '3' ? "P3" : "P2";

        std::vector<unsigned> above = samples;
        // The smallest value that must be refused: 201 for P2, 1001 for P3.
        above[bad] = maxval + 1;
        read_outcome r = read_image(write_plain(magic, w, h, maxval, above, spacing::single, rng).text, source::memory);
        EXPECT_EQ(r.error, failure_line(pm_text::sample_above_maxval, "img", maxval + 1, maxval, row(bad, channels),
                                        column(bad, channels)));

        plain_text text = write_plain(magic, w, h, maxval, samples, spacing::single, rng);
        std::string letter = text.text;
        // Replaces the sample's first digit, so the stray byte stands where a number should begin
        // and its offset is exactly offsets[bad].
        letter[text.offsets[bad]] = 'x';
        r = read_image(letter, source::memory);
        EXPECT_EQ(r.error, failure_line(pm_text::plain_unexpected, "img", "'x'", static_cast<ull>(text.offsets[bad]),
                                        row(bad, channels), column(bad, channels)));

        // Ends the text after the previous sample's separator, so that sample is complete and the
        // first missing one is bad. The message is expected to give the bytes present, the row
        // reached and the full height.
        const std::string cut = text.text.substr(0, text.offsets[bad]);
        r = read_image(cut, source::memory);
        EXPECT_EQ(r.error, failure_line(pm_text::truncated_raster, "img", static_cast<ull>(cut.size()),
                                        row(bad, channels), static_cast<unsigned>(h)));
    }

    std::vector<unsigned> bits = random_samples(static_cast<std::size_t>(w) * h, 1, rng);
    plain_text text = write_plain("P1", w, h, 0, bits, spacing::single, rng);
    std::string two = text.text;
    // A P1 token is one character, so this replaces the whole pixel. A digit other than 0 or 1 is
    // expected to be reported as an unexpected byte, not as a sample above maxval.
    two[text.offsets[bad]] = '2';
    read_outcome r = read_image(two, source::memory);
    EXPECT_EQ(r.error, failure_line(pm_text::plain_unexpected, "img", "'2'", static_cast<ull>(text.offsets[bad]),
                                    row(bad, 1), column(bad, 1)));
}

}  // namespace
