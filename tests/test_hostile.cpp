// Memory follows the data, not the header; no failure, however late in the
// raster it is found, leaves any output behind; a failed write is reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <stdexcept>
#include <unistd.h>
#include <vector>

#include "support.h"

namespace {

constexpr rlim_t address_space_limit = 256u << 20;

// Runs toxwd under `address_space_limit`, standard output a pipe whose bytes
// are counted, not kept.
child_result run_limited(const std::vector<std::string>& args, child_options input) {
    input.output_pipe = true;
    input.keep_head = 0;
    if (input.address_space == RLIM_INFINITY) input.address_space = address_space_limit;
    return run_child(toxwd_argv(args), input);
}

// A file of `size` bytes that starts with `head` and is zeros after it,
// without using disk space for them.
std::string sparse_file(const std::string& head, std::uint64_t size) {
    std::string path = temp_file(head);
    if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) throw std::runtime_error("truncate failed");
    return path;
}

bool one_line(const std::string& err) { return !err.empty() && err.find('\n') == err.size() - 1; }

#ifdef TOXWD_SANITIZED
#define SKIP_UNDER_SANITIZERS() GTEST_SKIP() << "the sanitizers need more address space than the limit allows"
#else
#define SKIP_UNDER_SANITIZERS() (void)0
#endif

TEST(MemoryLimit, HugeClaimsOverAFewBytesFailFastAsTruncated) {
    SKIP_UNDER_SANITIZERS();
    const std::string claims[] = {
        "P1 2147483647 2147483647\n0101",
        "P2 2147483647 2147483647 65535\n1 2 3",
        "P3 2147483647 2147483647 255\n1 2 3\n",
        "P4 2147483647 2147483647\nabc",
        "P5 2147483647 2147483647 255\nabc",
        "P6 2147483647 2147483647 65535\nabcdef",
        "P5 2147483647 1 255\nabc",
        "P6 1 2147483647 255\nabc",
    };
    for (const auto& claim : claims) {
        for (bool from_file : {true, false}) {
            const child_result r =
                run_limited({"-quiet"}, {.how = from_file ? feed::file : feed::pipe, .input = claim});
            const std::string what = claim + (from_file ? " (file)" : " (pipe)");
            EXPECT_EQ(r.status, 1) << what << ": " << r.err;
            EXPECT_TRUE(one_line(r.err)) << what << ": " << r.err;
            // The truncated raster's line, wherever each claim's input ends.
            const std::string line = failure_line(pm_text::truncated_raster, "stdin", 0ull, 0ull, 0u);
            EXPECT_EQ(r.err.rfind(line.substr(0, line.find(" 0,")), 0), 0u) << what << ": " << r.err;
            EXPECT_EQ(r.out_bytes, 0u) << what;
            // Buffers and the first block of a store, not the claim.
            EXPECT_LT(r.peak_resident, std::uint64_t{32} << 20) << what;
        }
    }
}

TEST(MemoryLimit, HonestStreamLargerThanTheLimitIsOutOfMemoryNotACrash) {
    SKIP_UNDER_SANITIZERS();
    struct stream_case {
        child_options in;
        std::string what;
    };
    const stream_case cases[] = {
        // 400 MB of raw samples
        {{.how = feed::pipe, .input = "P5 20000 20000 255\n", .generated_bytes = 400000000}, "raw"},
        // 200 M samples held in 16 bits: 400 MB
        {{.how = feed::pipe, .input = "P2 20000 10000 65535\n", .generated_bytes = 400000000, .pattern = "7 "},
         "plain"},
    };
    for (const auto& c : cases) {
        const child_result r = run_limited({"-quiet"}, c.in);
        EXPECT_EQ(r.status, 1) << c.what << ": " << r.err;
        EXPECT_TRUE(one_line(r.err)) << c.what << ": " << r.err;
        // What the whole raster needs, not the growth step that failed.
        EXPECT_EQ(r.err,
                  failure_line(pm_text::file_memory_needed, "stdin", "holding the raster needs", 400000000ull) + "\n")
            << c.what;
        EXPECT_EQ(r.out_bytes, 0u) << c.what;
        // It gives up when holding the raster meets the limit, long before the
        // end of the stream: what it read fit in its address space.
        EXPECT_LT(r.fed, address_space_limit) << c.what;
    }
}

TEST(MemoryLimit, LargeImagesInRegularFilesConvertWithinTheLimit) {
    SKIP_UNDER_SANITIZERS();
    // A raw raster in a regular file is read where it lies, so images larger
    // than the address space convert: grey, and colour with its colour count,
    // PseudoColor whose positions would take more than the limit too (its
    // rows are then made from the file again).
    struct file_case {
        std::string head;
        std::uint64_t raster;
        std::uint64_t dump;  // header and name, colormap, rows
    };
    std::vector<file_case> cases = {
        {"P5 20000 20000 255\n", 400000000ull, 106 + 256 * 12 + 400000000ull},
        {"P6 12000 12000 255\n", 432000000ull, 106 + 1 * 12 + 144000000ull},
    };
#if !defined(TOXWD_SMALL_BUFFERS)
    // 4.3 GB, read twice: minutes through tiny buffers, seconds otherwise.
    cases.push_back({"P6 40000 35840 255\n", 4300800000ull, 106 + 1 * 12 + 1433600000ull});
#endif
    for (const auto& c : cases) {
        const std::string path = sparse_file(c.head, c.head.size() + c.raster);
        const child_result r = run_limited({"-quiet"}, {.how = feed::file, .input_path = path});
        EXPECT_EQ(r.status, 0) << c.head << r.err;
        EXPECT_EQ(r.err, "") << c.head;
        EXPECT_EQ(r.out_bytes, c.dump) << c.head;
        std::remove(path.c_str());
    }
}

TEST(WriteFailure, ReaderGoingAwayMidDumpIsReported) {
    const std::string path = sparse_file("P5 4000 4000 255\n", 18 + 16000000);
    // The reader goes away after a few output buffers, far from the end.
    const child_result r = run_child(
        toxwd_argv({"-quiet"}),
        {.how = feed::file, .input_path = path, .output_pipe = true, .keep_head = 0, .read_at_most = 3u << 20});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, failure_line(pm_text::dump_write_error, std::strerror(EPIPE)) + "\n");
    EXPECT_EQ(r.out_bytes, 3u << 20);
    std::remove(path.c_str());
}

// Large images whose one fault is at the very end: every byte before it must
// have been checked before the first byte of the dump is written.
TEST(NoPartialDump, FaultsInTheLastRowLeaveStdoutEmpty) {
    const int w = 3000, h = 1000;
    struct late_case {
        std::string image;
        std::string line;
    };
    std::vector<late_case> cases;
    {
        std::string img = "P5 3000 1000 254\n" + std::string(static_cast<std::size_t>(w) * h, '\x07');
        img.back() = '\xFF';
        cases.push_back({img, failure_line(pm_text::sample_above_maxval, "stdin", 255u, 254u, 1000ull, 3000ull)});
        img.pop_back();
        cases.push_back({img, failure_line(pm_text::truncated_raster, "stdin", 3000016ull, 1000ull, 1000u)});
    }
    {
        std::string img = "P6 3000 1000 1000\n" + std::string(static_cast<std::size_t>(w) * h * 6, '\x01');
        img[img.size() - 6] = '\x03';
        img[img.size() - 5] = '\xE9';  // 1001
        cases.push_back({img, failure_line(pm_text::sample_above_maxval, "stdin", 1001u, 1000u, 1000ull, 3000ull)});
    }
    {
        std::string img = "P2 3000 1000 9\n";
        for (int i = 0; i < w * h; ++i) img += (i % w == w - 1) ? "5\n" : "5 ";
        img[img.size() - 2] = 'x';
        cases.push_back({img, failure_line(pm_text::plain_unexpected, "stdin", "'x'", 6000013ull, 1000ull, 3000ull)});
    }
    {
        std::string img = "P1 3000 1000\n";
        for (int y = 0; y < h; ++y) img += std::string(static_cast<std::size_t>(w), '1') + "\n";
        img.resize(img.size() - 2);
        cases.push_back({img, failure_line(pm_text::truncated_raster, "stdin", 3001011ull, 1000ull, 1000u)});
    }
    for (const auto& c : cases) {
        for (feed how : {feed::file, feed::pipe}) {
            for (const char* opt : {"-directcolor", "-quiet"}) {
                run_result r = run_toxwd({opt}, c.image, how);
                const std::string what = c.image.substr(0, 2) + (how == feed::file ? " file " : " pipe ") + opt;
                EXPECT_EQ(r.status, 1) << what;
                EXPECT_EQ(r.err, c.line + "\n") << what;
                EXPECT_EQ(r.out.size(), 0u) << what;
            }
        }
    }
}

// Error diffusion over one row of 180 million pixels kept in its file: the
// mapping's scratch (the row's samples, 540 MB, and two rows of errors in
// 32-bit words, 2.16 GB each) is more than the limit allows, and the errors'
// more than a 32-bit size can hold. The run ends with the reducer's own line
// saying what needed the memory, on 64-bit and 32-bit hosts alike.
TEST(MemoryLimit, DiffusingAVeryWideRowSaysWhatNeedsTheMemory) {
    SKIP_UNDER_SANITIZERS();
    const std::uint64_t width = 180000000;
    std::string head = "P6 " + std::to_string(width) + " 1 255\n";
    for (int i = 0; i < 300; ++i) head += {static_cast<char>(i), static_cast<char>(i * 7), static_cast<char>(i * 13)};
    const std::string path = sparse_file(head, head.size() - 900 + 3 * width);
    const child_result r = run_limited({"-quiet", "-colors", "16"}, {.how = feed::file, .input_path = path});
    std::remove(path.c_str());
    const std::string lines[] = {
        failure_line(pm_text::memory_needed, "the colour positions need", static_cast<unsigned long long>(width)),
        failure_line(pm_text::memory_needed, "a row of the colour mapping needs",
                     static_cast<unsigned long long>(3 * width)),
        failure_line(pm_text::memory_needed, "the error diffusion needs",
                     static_cast<unsigned long long>(12 * (width + 2))),
    };
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out_bytes, 0u);
    EXPECT_TRUE(std::find(std::begin(lines), std::end(lines), r.err.substr(0, r.err.size() - 1)) != std::end(lines) &&
                one_line(r.err))
        << r.err;
}

// A 12 MiB image of 200 colours, large enough for its count to split over
// two threads: under every address-space limit, the file converts wherever
// the same bytes through a pipe do (the file never needs more memory), and
// the same limit always gives the same outcome, whatever either thread could
// allocate.
TEST(MemoryLimit, AFileNeedsNoMoreThanAPipeAndTheSameLimitGivesTheSameOutcome) {
    SKIP_UNDER_SANITIZERS();
    const unsigned side = 2048;
    std::string image = "P6 2048 2048 255\n";
    std::uint32_t x = 99;
    for (unsigned i = 0; i < side * side; ++i) {
        x = x * 1103515245u + 12345u;
        const unsigned c = (x >> 16) % 200;
        image += {static_cast<char>(c), static_cast<char>(c * 3), static_cast<char>(255 - c)};
    }
    const std::string path = temp_file(image);
    const std::uint64_t dump = 106 + 200 * 12 + std::uint64_t{side} * side;
    int file_converts_from = 0, pipe_converts_from = 0;
    for (int mib = 8; mib <= 160; mib += 4) {
        const rlim_t limit = static_cast<rlim_t>(mib) << 20;
        const child_result pipe = run_limited({"-quiet"}, {.how = feed::pipe, .input = image, .address_space = limit});
        int file_status = -1;
        for (int again = 0; again < 3; ++again) {
            const child_result file =
                run_limited({"-quiet"}, {.how = feed::file, .input_path = path, .address_space = limit});
            if (again > 0) {
                EXPECT_EQ(file.status, file_status) << mib << " MiB, run " << again + 1 << ": " << file.err;
            }
            file_status = file.status;
            if (file.status == 0) {
                EXPECT_EQ(file.out_bytes, dump) << mib << " MiB";
            }
        }
        if (pipe.status == 0) {
            EXPECT_EQ(pipe.out_bytes, dump) << mib << " MiB";
            EXPECT_EQ(file_status, 0) << mib << " MiB: the pipe converts, the file does not";
        }
        if (file_status == 0 && file_converts_from == 0) file_converts_from = mib;
        if (pipe.status == 0 && pipe_converts_from == 0) pipe_converts_from = mib;
    }
    std::remove(path.c_str());
    EXPECT_GT(pipe_converts_from, 0) << "the sweep reaches a limit where the pipe converts";
    EXPECT_GT(file_converts_from, 8) << "the sweep starts below what the file needs";
}
}  // namespace
