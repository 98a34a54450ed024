// Failures that can be known before the dump's first byte are found there:
// every allocation the dump needs is made before it is written, so running
// out of memory at any point leaves standard output empty; and a row too wide
// for the dump is refused as soon as the header says so, before the raster is
// read.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "support.h"

namespace {

constexpr rlim_t no_limit = RLIM_INFINITY;

bool one_line(const std::string& err) { return !err.empty() && err.find('\n') == err.size() - 1; }

std::string bytes_of(const std::vector<unsigned>& values, bool wide) {
    std::string s;
    for (unsigned v : values) {
        if (wide) s += static_cast<char>(v >> 8);
        s += static_cast<char>(v & 0xFF);
    }
    return s;
}

// Under every address-space limit, from the least a process needs to start
// to a little more than the conversion needs, the outcome is either the
// complete dump or status 1, one line and an empty standard output.
TEST(OutOfMemory, EveryAddressSpaceLimitGivesTheWholeDumpOrNothing) {
#ifdef TOXWD_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve terabytes of address space at start-up, so no process of this build can "
                    "run under an address-space limit; the optimised build runs this sweep";
#endif
    std::signal(SIGPIPE, SIG_IGN);
    struct sweep_case {
        std::string what;
        std::vector<std::string> args;
        std::string image;
        bool piped;
    };
    std::vector<unsigned> distinct8, distinct16, random8, grey16;
    for (unsigned i = 0; i < 30000; ++i) {  // 30,000 colours, each once
        const unsigned c = (i * 2654435761u) & 0xFFFFFFu;
        distinct8.insert(distinct8.end(), {c >> 16, (c >> 8) & 0xFF, c & 0xFF});
    }
    for (unsigned i = 0; i < 3000; ++i) distinct16.insert(distinct16.end(), {i * 7 + 300, i * 13 % 65536, 65535 - i});
    std::uint32_t x = 12345;
    for (unsigned i = 0; i < 3 * 500 * 400; ++i) {
        x = x * 1103515245u + 12345u;
        random8.push_back(x >> 24);
    }
    for (unsigned i = 0; i < 800 * 600; ++i) grey16.push_back(i * 31 % 1001);
    const sweep_case cases[] = {
        {"30,000 colours, PseudoColor depth 16",
         {"-pseudodepth", "16"},
         "P6 200 150 255\n" + bytes_of(distinct8, false),
         false},
        {"3,000 16-bit colours, PseudoColor depth 16",
         {"-pseudodepth", "16"},
         "P6 100 30 65535\n" + bytes_of(distinct16, true),
         false},
        {"8-bit colour, DirectColor", {"-directcolor"}, "P6 500 400 255\n" + bytes_of(random8, false), false},
        {"16-bit greys through a pipe, StaticGray depth 12",
         {"-pseudodepth", "12"},
         "P5 800 600 1000\n" + bytes_of(grey16, true),
         true},
        {"8-bit colour through a pipe, PseudoColor",
         {},
         "P6 500 400 255\n" + bytes_of(random8, false).substr(0, 3) + std::string(3 * 500 * 400 - 3, '\x11'),
         true},
    };
    const rlim_t step = 16 << 10;
    // The least limit under which a value is true, to `step`.
    auto least = [&](rlim_t lo, rlim_t hi, auto ok) {
        while (hi - lo > step) {
            const rlim_t mid = (lo + hi) / 2 / step * step;
            (ok(mid) ? hi : lo) = mid;
        }
        return hi;
    };
    // The least limit under which the program starts at all.
    const std::string tiny = temp_file("P5 1 1 255\n\x07");
    const rlim_t starts = least(step, rlim_t{256} << 20, [&](rlim_t limit) {
        return run_child(toxwd_argv({"-version"}), {.how = feed::file, .input_path = tiny, .address_space = limit})
                   .status == 0;
    });
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "-quiet");
        const std::string path = temp_file(c.image);
        auto run = [&](rlim_t limit) {
            return c.piped
                       ? run_child(toxwd_argv(args), {.how = feed::pipe, .input = c.image, .address_space = limit})
                       : run_child(toxwd_argv(args), {.how = feed::file, .input_path = path, .address_space = limit});
        };
        const child_result reference = run(no_limit);
        ASSERT_EQ(reference.status, 0) << c.what << ": " << reference.err;
        // The least limit under which this conversion succeeds. The last
        // allocations, the ones a dump could have started before, are made
        // just below it: fine steps over the 3 MiB below (more than the
        // largest buffer, one huge page), coarse ones before.
        const rlim_t converts = least(starts, rlim_t{1} << 30, [&](rlim_t limit) { return run(limit).status == 0; });
        std::vector<rlim_t> limits;
        const rlim_t fine_from = converts > starts + (3u << 20) ? converts - (3u << 20) : starts;
        for (rlim_t l = starts; l < fine_from; l += 32 * step) limits.push_back(l);
        for (rlim_t l = fine_from; l <= converts + (256u << 10); l += step) limits.push_back(l);
        int failures = 0;
        for (rlim_t limit : limits) {
            const child_result r = run(limit);
            const std::string what = c.what + " under " + std::to_string(limit >> 10) + " KiB";
            if (r.status == 0) {
                EXPECT_TRUE(r.out == reference.out)
                    << what << ": a dump of " << r.out.size() << " bytes, not " << reference.out.size();
                EXPECT_EQ(r.err, "") << what;
            } else {
                EXPECT_EQ(r.status, 1) << what << ": " << r.err;
                EXPECT_TRUE(one_line(r.err)) << what << ": " << r.err;
                EXPECT_EQ(r.out.size(), 0u) << what << ": " << r.err;
            }
            if (::testing::Test::HasFailure() && ++failures > 3) break;
        }
        std::remove(path.c_str());
    }
}

// Memory that runs out as the program starts, before it has read its
// options, still gives a line that names the program: under each limit a
// little below the least one at which it starts at all.
TEST(OutOfMemory, AFailureAtStartNamesTheProgram) {
#ifdef TOXWD_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve terabytes of address space at start-up; the optimised build runs this";
#endif
    const rlim_t step = 64 << 10;
    rlim_t lo = step, hi = rlim_t{256} << 20;
    auto starts = [](rlim_t limit) {
        return run_child(toxwd_argv({"-version"}), {.address_space = limit}).status == 0;
    };
    while (hi - lo > step) {
        const rlim_t mid = (lo + hi) / 2 / step * step;
        (starts(mid) ? hi : lo) = mid;
    }
    int reported = 0;
    for (rlim_t limit = hi > (8u << 20) ? hi - (8u << 20) : step; limit < hi; limit += step) {
        const child_result r = run_child(toxwd_argv({"-version"}), {.address_space = limit});
        if (r.status != 1) continue;  // the system could not load the program at all (127)
        ++reported;
        EXPECT_EQ(r.err, failure_line(pm_text::out_of_memory) + "\n") << (limit >> 10) << " KiB";
        EXPECT_EQ(r.out, "") << (limit >> 10) << " KiB";
    }
    EXPECT_GT(reported, 0) << "no limit below " << (hi >> 10) << " KiB let the program start and fail";
}

// With the layout known from the header (greys, bilevel, -directcolor), a
// row too wide for the dump is refused before the raster is read: a 1 GiB
// stream is not held first, and the answer is the same under a memory limit.
TEST(TooWide, RefusedFromTheHeaderBeforeTheRasterIsRead) {
    std::signal(SIGPIPE, SIG_IGN);
#ifdef TOXWD_SANITIZED
    const rlim_t limit = no_limit;  // the sanitizers cannot run under one
#else
    const rlim_t limit = rlim_t{256} << 20;
#endif
    struct wide_case {
        std::string head;
        std::vector<std::string> args;
        std::string pattern;
        std::string line;  // the expected message
    };
    const std::string too_wide = failure_line(pm_text::too_wide, "stdin", 1ull << 30, 1ull << 32) + "\n";
    const wide_case cases[] = {
        {"P5 1073741824 1 255\n", {"-directcolor"}, std::string(1, '\0'), too_wide},
        {"P5 1073741824 1 65535\n", {"-directcolor"}, std::string(1, '\0'), too_wide},
        {"P4 1073741824 1\n", {"-directcolor"}, std::string(1, '\0'), too_wide},
        {"P6 1073741824 1 255\n", {"-directcolor"}, std::string(1, '\0'), too_wide},
        {"P2 1073741824 1 255\n", {"-directcolor"}, "0 ", too_wide},
        {"P1 1073741824 1\n", {"-directcolor"}, "0", too_wide},
        {"P7\nWIDTH 1073741824\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n",
         {"-directcolor"},
         std::string(1, '\0'),
         too_wide},
        {"P7\nWIDTH 1073741824\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
         {"-directcolor"},
         std::string(1, '\0'),
         too_wide},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "-quiet");
        const child_result r = run_child(toxwd_argv(args), {.how = feed::pipe,
                                                            .input = c.head,
                                                            .generated_bytes = std::uint64_t{1} << 30,
                                                            .pattern = c.pattern,
                                                            .address_space = limit});
        const std::string what = c.head.substr(0, 2) + " " + c.args[0];
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_EQ(r.err, c.line) << what;
        EXPECT_EQ(r.out.size(), 0u) << what;
        // Of the 1 GiB stream, the program took no more than its first
        // buffers: it stopped at the header.
        EXPECT_LT(r.fed, std::uint64_t{16} << 20) << what << ": the program read on after the header";
    }
}

// A colour image's layout waits for its colours: PseudoColor fits every
// width. When there are too many for the colormap, the DirectColor fallback
// that does not fit says what would.
TEST(TooWide, ColourFallbackSaysWhatWouldFit) {
    struct colour_case {
        std::vector<std::string> args;
        unsigned colours;        // distinct colours at the start of the row
        unsigned long colormap;  // the colormap's size the message names; 0: at -pseudodepth 16
    };
    const colour_case cases[] = {
        {{"-pseudodepth", "1"}, 3, 2},
        {{}, 300, 256},
        {{"-pseudodepth", "16"}, 65537, 0},
    };
    for (const auto& c : cases) {
        const std::string head = "P6 1073741824 1 255\n";
        std::string start;
        for (unsigned i = 1; i <= c.colours; ++i)
            start += {static_cast<char>(i >> 16), static_cast<char>(i >> 8), static_cast<char>(i)};
        const std::string path = temp_file(head + start);
        // The rest of the row is a hole: nothing large is stored or read.
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(head.size() + 3 * (std::uint64_t{1} << 30))), 0);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "-quiet");
        args.push_back(path);
        const run_result r = run_toxwd(args, "", feed::none);
        EXPECT_EQ(r.status, 1) << c.colours;
        const std::string line =
            c.colormap != 0
                ? failure_line(pm_text::too_wide_direct_deeper, path.c_str(), 1ull << 30, 1ull << 32, c.colormap)
                : failure_line(pm_text::too_wide_direct, path.c_str(), 1ull << 30, 1ull << 32);
        EXPECT_EQ(r.err, line + "\n") << c.colours;
        EXPECT_EQ(r.out.size(), 0u) << c.colours;
        std::remove(path.c_str());
    }
}

}  // namespace
