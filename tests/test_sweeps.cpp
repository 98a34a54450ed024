// Sweeps over damaged forms of small valid images of every kind: each cut
// and each single-byte change must end in a complete dump or a clean failure
// (status 1, one "toxwd:" line on standard error, nothing on standard output).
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
};

// tests/fixtures: P1..P6, the grey and colour ones with 8- and 16-bit samples.
std::vector<fixture> fixtures() {
    std::vector<fixture> all;
    for (const auto& e : std::filesystem::directory_iterator(TOXWD_FIXTURES)) {
        std::ifstream f(e.path(), std::ios::binary);
        all.push_back({e.path().filename().string(), {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()}});
    }
    std::sort(all.begin(), all.end(), [](const fixture& a, const fixture& b) { return a.name < b.name; });
    return all;
}

// Option sets the sweeps take turns with, so every writer sees damaged input.
struct option_set {
    std::vector<std::string> args;
    dump_request request;
};
const option_set option_sets[] = {
    {{}, {8, false}},
    {{"-directcolor"}, {8, true}},
    {{"-pseudodepth", "16"}, {16, false}},
    {{"-pseudodepth", "1"}, {1, false}},
    {{"-ps", "4"}, {4, false}},
    {{"-indexed", "-ps", "12"}, {12, false, true}},
};

// Bytes before the raster: magic, the numbers with their comments and white
// space, and the one byte that ends the header.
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
    const auto all = fixtures();
    ASSERT_EQ(all.size(), expected.size());
    for (const auto& f : all) EXPECT_EQ(header_length(f.bytes), expected[f.name]) << f.name;
}

TEST(Sweep, EveryPrefixIsTheWholeImageOrACleanFailure) {
    for (const auto& f : fixtures()) {
        for (std::size_t set = 0; set < std::size(option_sets); ++set) {
            const option_set& o = option_sets[set];
            const run_result whole = run_inprocess(o.args, f.bytes, feed::pipe);
            ASSERT_EQ(whole.status, 0) << f.name << ": " << whole.err;
            ASSERT_EQ(run_check(whole, o.request), "") << f.name;
            for (std::size_t n = 0; n < f.bytes.size(); ++n) {
                const std::string cut = f.bytes.substr(0, n);
                for (feed how : {feed::pipe, feed::file}) {
                    run_result r = run_inprocess(o.args, cut, how);
                    // A cut may only fall in data after the image, which is ignored.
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
    for (const auto& f : fixtures()) {
        const std::size_t header = header_length(f.bytes);
        for (std::size_t at = 0; at < header; ++at) {
            for (unsigned v = 0; v < 256; ++v) {
                if (static_cast<unsigned char>(f.bytes[at]) == v) continue;
                std::string changed = f.bytes;
                changed[at] = static_cast<char>(v);
                // Depth 12 stands in for 16 here: a 16-bit grey ramp is 768 KiB
                // of colormap per dump, and this sweep makes thousands.
                option_set o = option_sets[v % std::size(option_sets)];
                if (o.request.depth == 16) o = {{"-pseudodepth", "12"}, {12, false}};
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
