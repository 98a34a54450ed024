// Sweeps over damaged forms of small valid images of every kind, PNM and PAM
// in one table: each cut and each single-byte change must end in a complete
// dump or a clean failure (status 1, one "toxwd:" line on standard error,
// nothing on standard output).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "harness/inprocess.h"
#include "support.h"

namespace {

struct fixture {
    std::string name;
    std::string bytes;
    std::size_t header = 0;        // bytes before the raster
    std::size_t image = 0;         // bytes up to the end of the image; any data after it is ignored
    bool every_byte_value = true;  // header changes to all 256 values, or one of each kind
};

// Bytes before the raster of a PNM image: magic, the numbers with their
// comments and white space, and the one byte that ends the header.
std::size_t header_length(const std::string& s) {
    const int numbers = (s[1] == '1' || s[1] == '4') ? 2 : 3;
    std::size_t i = 2;
    for (int n = 0; n < numbers; ++n) {
        for (;;) {
            if (s[i] == '#') {
                while (s[i] != '\n') ++i;
            } else if (std::isspace(static_cast<unsigned char>(s[i]))) {
                ++i;
            } else {
                break;
            }
        }
        while (std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    }
    return i + 1;
}

// tests/fixtures (P1..P6, the grey and colour ones with 8- and 16-bit
// samples), then PAM images of every tuple type.
std::vector<fixture> fixtures() {
    // Where each PNM fixture's image ends: a plain raster's last sample needs
    // no white space after it, and p4.pbm and p6_8.ppm go on with other data.
    const std::map<std::string, std::size_t> image_bytes = {
        {"p1.pbm", 45}, {"p2_16.pgm", 37}, {"p2_8.pgm", 35}, {"p3_16.ppm", 43}, {"p3_8.ppm", 42},
        {"p4.pbm", 21}, {"p5_16.pgm", 28}, {"p5_8.pgm", 19}, {"p6_16.ppm", 37}, {"p6_8.ppm", 29},
    };
    std::vector<fixture> all;
    for (const auto& e : std::filesystem::directory_iterator(TOXWD_FIXTURES)) {
        std::ifstream f(e.path(), std::ios::binary);
        fixture x{e.path().filename().string(), {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()}};
        x.header = header_length(x.bytes);
        x.image = image_bytes.at(x.name);
        all.push_back(x);
    }
    std::sort(all.begin(), all.end(), [](const fixture& a, const fixture& b) { return a.name < b.name; });
    const std::string pams[] = {
        make_pam(3, 2, 1, 1, "BLACKANDWHITE", {1, 0, 1, 0, 0, 1}),
        make_pam(3, 2, 2, 1, "BLACKANDWHITE_ALPHA", {1, 1, 0, 0, 1, 1, 0, 1, 0, 0, 1, 0}),
        make_pam(3, 2, 1, 255, "GRAYSCALE", {0, 9, 255, 7, 8, 9}),
        make_pam(3, 2, 2, 1000, "GRAYSCALE_ALPHA", {0, 1000, 999, 5, 1, 2, 3, 4, 5, 6, 7, 8}),
        make_pam(2, 2, 3, 65535, "RGB", {1, 2, 3, 4, 5, 6, 7, 8, 9, 65535, 0, 1}),
        make_pam(2, 2, 4, 255, "RGB_ALPHA", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}),
        make_pam(2, 2, 3, 15, "", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}),
        make_pam(3, 1, 1, 255, "BLACKANDWHITE", {0, 255, 1}),
        make_pam(2, 1, 2, 255, "BLACKANDWHITE_ALPHA", {255, 0, 0, 255}),
        make_pam(2, 2, 4, 255, "CMYK", {0, 0, 0, 0, 255, 255, 255, 255, 10, 20, 30, 40, 1, 2, 3, 4}),
        make_pam(2, 1, 4, 65535, "CMYK", {0, 65535, 7, 1000, 65535, 0, 0, 3}),
        make_pam(2, 1, 5, 1000, "CMYK_ALPHA", {1000, 0, 999, 1, 500, 3, 4, 5, 6, 1000}),
    };
    // A PAM header is some 60 bytes: one byte of each kind its parser tells
    // apart keeps the sweep short.
    for (const std::string& pam : pams)
        all.push_back({pam.substr(0, 60), pam, pam.find("ENDHDR\n") + 7, pam.size(), false});
    return all;
}

// Option sets the sweeps take turns with, so every writer sees damaged input.
struct option_set {
    std::vector<std::string> args;
    dump_request request;
};
// Each is quiet: images with alpha would otherwise say that it is dropped.
const option_set option_sets[] = {
    {{"-quiet"}, {8, false}},
    {{"-quiet", "-directcolor"}, {8, true}},
    {{"-quiet", "-pseudodepth", "16"}, {16, false}},
    {{"-quiet", "-pseudodepth", "1"}, {1, false}},
    {{"-quiet", "-ps", "4"}, {4, false}},
    {{"-quiet", "-indexed", "-ps", "12"}, {12, false, true}},
};

std::string shown(const std::string& bytes) {
    std::string s;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            s += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            s += hex;
        }
    }
    return s;
}

TEST(Sweep, HeaderLengthsOfTheFixtures) {
    // The sweeps below rely on these; a changed fixture shows up here first.
    std::map<std::string, std::size_t> expected = {
        {"p1.pbm", 24}, {"p2_16.pgm", 13}, {"p2_8.pgm", 18}, {"p3_16.ppm", 12}, {"p3_8.ppm", 11},
        {"p4.pbm", 17}, {"p5_16.pgm", 12}, {"p5_8.pgm", 11}, {"p6_16.ppm", 13}, {"p6_8.ppm", 11},
    };
    std::size_t pnm = 0;
    for (const auto& f : fixtures()) {
        if (f.bytes[1] == '7') continue;
        ++pnm;
        EXPECT_EQ(f.header, expected[f.name]) << f.name;
    }
    EXPECT_EQ(pnm, expected.size());
}

TEST(Sweep, EveryPrefixIsTheWholeImageOrACleanFailure) {
    for (const auto& f : fixtures()) {
        for (std::size_t set = 0; set < std::size(option_sets); ++set) {
            const option_set& o = option_sets[set];
            const run_result whole = run_inprocess(o.args, f.bytes, feed::pipe);
            ASSERT_EQ(whole.status, 0) << f.name << ": " << whole.err;
            ASSERT_EQ(run_check(whole, o.request), "") << f.name;
            for (std::size_t n = 0; n <= f.bytes.size(); ++n) {
                const std::string cut = f.bytes.substr(0, n);
                for (feed how : {feed::pipe, feed::file}) {
                    run_result r = run_inprocess(o.args, cut, how);
                    // Only a cut that keeps the whole image converts: what follows it is ignored.
                    EXPECT_EQ(r.status == 0, n >= f.image) << f.name << " cut to " << n << " bytes: " << r.err;
                    if (r.status == 0)
                        EXPECT_EQ(r.out, whole.out) << f.name << " cut to " << n << " bytes";
                    else
                        EXPECT_EQ(run_check(r, o.request), "") << f.name << " cut to " << n << " bytes";
                }
            }
        }
    }
}

TEST(Sweep, PrefixesThroughTheProgramFromAPipe) {
    // The same property as the process shows it, for plain and raw forms.
    for (const auto& f : fixtures()) {
        if (f.name != "p3_16.ppm" && f.name != "p4.pbm" && f.name != "p6_8.ppm") continue;
        const run_result whole = run_toxwd({"-quiet"}, f.bytes, feed::pipe);
        ASSERT_EQ(whole.status, 0) << f.name << ": " << whole.err;
        for (std::size_t n = 0; n < f.bytes.size(); ++n) {
            run_result r = run_toxwd({"-quiet"}, f.bytes.substr(0, n), feed::pipe);
            if (r.status == 0)
                EXPECT_EQ(r.out, whole.out) << f.name << " cut to " << n << " bytes";
            else
                EXPECT_EQ(run_check(r, dump_request{}), "") << f.name << " cut to " << n << " bytes";
        }
    }
}

TEST(Sweep, EverySingleByteChangeInTheHeaderEndsCleanly) {
    std::size_t dumps = 0, failures = 0;
    // One byte of each kind the PAM header parser tells apart.
    const std::vector<unsigned> of_each_kind = {0x00, ' ', '\n', '#', '0', '9', 'X', 0xFF};
    std::vector<unsigned> every_value(256);
    for (unsigned v = 0; v < 256; ++v) every_value[v] = v;
    for (const auto& f : fixtures()) {
        for (std::size_t at = 0; at < f.header; ++at) {
            for (unsigned v : f.every_byte_value ? every_value : of_each_kind) {
                if (static_cast<unsigned char>(f.bytes[at]) == v) continue;
                std::string changed = f.bytes;
                changed[at] = static_cast<char>(v);
                // Depth 12 stands in for 16 here: a 16-bit grey ramp is 768 KiB
                // of colormap per dump, and this sweep makes thousands.
                option_set o = option_sets[v % std::size(option_sets)];
                if (o.request.depth == 16) o = {{"-quiet", "-pseudodepth", "12"}, {12, false}};
                for (feed how : {feed::pipe, feed::file}) {
                    run_result r = run_inprocess(o.args, changed, how);
                    ++(r.status == 0 ? dumps : failures);
                    EXPECT_EQ(run_check(r, o.request), "") << shown(changed);
                }
            }
        }
    }
    // Both outcomes occur: white-space and digit changes that keep a valid image
    // give dumps, the rest failures.
    EXPECT_GT(dumps, 0u);
    EXPECT_GT(failures, dumps);
}

}  // namespace
