// Memory follows the data, not the header; no failure, however late in the
// raster it is found, leaves any output behind; a failed write is reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support.h"

namespace {

// Standard input for a limited run: a file, or a stream of `head` followed
// by `body_bytes` bytes repeating `pattern`, written as fast as it is read.
struct limited_input {
    std::string path;
    std::string head;
    std::uint64_t body_bytes = 0;
    std::string pattern = std::string(1, '\0');
    // Standard output's reader goes away after this many bytes (with SIGPIPE
    // ignored, so the writer sees the error).
    std::uint64_t read_at_most = UINT64_MAX;
    bool limit_address_space = true;
};

struct limited_result {
    int status = -1;
    std::uint64_t out_bytes = 0;
    std::uint64_t in_bytes = 0;        // taken from the input pipe by the program
    std::uint64_t peak_resident = 0;   // the program's peak resident set, bytes
    std::string err;
};

constexpr rlim_t address_space_limit = 256u << 20;

// Runs toxwd with at most `address_space_limit` bytes of address space (unless
// the input says otherwise); standard output is a pipe whose bytes are counted.
limited_result run_limited(const std::vector<std::string>& args, const limited_input& input) {
    std::string err_path = temp_dir() + "/limited-err";
    int in_pipe[2], out_pipe[2];
    if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid == 0) {
        rlimit limit{address_space_limit, address_space_limit};
        if (input.limit_address_space) ::setrlimit(RLIMIT_AS, &limit);
        if (input.read_at_most != UINT64_MAX) std::signal(SIGPIPE, SIG_IGN);
        int in = input.path.empty() ? in_pipe[0] : ::open(input.path.c_str(), O_RDONLY);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(in, 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err, 2);
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        exec_program(toxwd_argv(args));
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    std::uint64_t written = 0;
    std::thread writer([&] {
        std::signal(SIGPIPE, SIG_IGN);
        auto put = [&](const char* p, std::size_t n) {
            while (n > 0) {
                ssize_t w = ::write(in_pipe[1], p, n);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) return false;  // the reader has stopped
                written += static_cast<std::uint64_t>(w);
                p += w;
                n -= static_cast<std::size_t>(w);
            }
            return true;
        };
        if (input.path.empty() && put(input.head.data(), input.head.size())) {
            std::string block;
            while (block.size() < (1u << 20)) block += input.pattern;
            for (std::uint64_t left = input.body_bytes; left > 0;) {
                std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
                if (!put(block.data(), n)) break;
                left -= n;
            }
        }
        ::close(in_pipe[1]);
    });
    limited_result r;
    std::vector<char> buf(1 << 16);
    while (r.out_bytes < input.read_at_most) {
        ssize_t n = ::read(out_pipe[0], buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        r.out_bytes += static_cast<std::uint64_t>(n);
    }
    ::close(out_pipe[0]);
    int wstatus = 0;
    rusage usage{};
    ::wait4(pid, &wstatus, 0, &usage);
    writer.join();
    // What the program did not read is still in the pipe, at most its capacity.
    r.in_bytes = written;
    r.peak_resident = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.err = read_file(err_path);
    return r;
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
        "P1 2147483647 2147483647\n0101",           "P2 2147483647 2147483647 65535\n1 2 3",
        "P3 2147483647 2147483647 255\n1 2 3\n",    "P4 2147483647 2147483647\nabc",
        "P5 2147483647 2147483647 255\nabc",        "P6 2147483647 2147483647 65535\nabcdef",
        "P5 2147483647 1 255\nabc",                 "P6 1 2147483647 255\nabc",
    };
    for (const auto& claim : claims) {
        for (bool from_file : {true, false}) {
            limited_input in;
            if (from_file)
                in.path = temp_file(claim);
            else
                in.head = claim;
            limited_result r = run_limited({"-quiet"}, in);
            const std::string what = claim + (from_file ? " (file)" : " (pipe)");
            EXPECT_EQ(r.status, 1) << what << ": " << r.err;
            EXPECT_TRUE(one_line(r.err)) << what << ": " << r.err;
            EXPECT_NE(r.err.find("toxwd: stdin: truncated raster: the input ends at byte offset "), std::string::npos)
                << what << ": " << r.err;
            EXPECT_EQ(r.out_bytes, 0u) << what;
            // Buffers and the first block of a store, not the claim.
            EXPECT_LT(r.peak_resident, std::uint64_t{32} << 20) << what;
        }
    }
}

TEST(MemoryLimit, HonestStreamLargerThanTheLimitIsOutOfMemoryNotACrash) {
    SKIP_UNDER_SANITIZERS();
    struct stream_case {
        limited_input in;
        std::string what;
    };
    stream_case cases[2];
    cases[0].in.head = "P5 20000 20000 255\n";  // 400 MB of raw samples
    cases[0].in.body_bytes = 400000000;
    cases[0].what = "raw";
    cases[1].in.head = "P2 20000 10000 65535\n";  // 200 M samples held in 16 bits: 400 MB
    cases[1].in.body_bytes = 400000000;
    cases[1].in.pattern = "7 ";
    cases[1].what = "plain";
    for (const auto& c : cases) {
        limited_result r = run_limited({"-quiet"}, c.in);
        EXPECT_EQ(r.status, 1) << c.what << ": " << r.err;
        EXPECT_TRUE(one_line(r.err)) << c.what << ": " << r.err;
        // What the whole raster needs, not the growth step that failed.
        EXPECT_EQ(r.err, "toxwd: stdin: out of memory: holding the raster needs 400000000 bytes\n") << c.what;
        EXPECT_EQ(r.out_bytes, 0u) << c.what;
        // It gives up when holding the raster meets the limit, long before the
        // end of the stream: what it read fit in its address space.
        EXPECT_LT(r.in_bytes, address_space_limit) << c.what;
    }
}

TEST(MemoryLimit, LargeImagesInRegularFilesConvertWithinTheLimit) {
    SKIP_UNDER_SANITIZERS();
    // A raw raster in a regular file is read where it lies, so images larger
    // than the address space convert: grey, and colour with its colour count.
    struct file_case {
        std::string head;
        std::uint64_t raster;
        std::uint64_t dump;  // header and name, colormap, rows
    };
    const file_case cases[] = {
        {"P5 20000 20000 255\n", 400000000ull, 106 + 256 * 12 + 400000000ull},
        {"P6 12000 12000 255\n", 432000000ull, 106 + 1 * 12 + 144000000ull},
    };
    for (const auto& c : cases) {
        limited_input in;
        in.path = sparse_file(c.head, c.head.size() + c.raster);
        limited_result r = run_limited({"-quiet"}, in);
        EXPECT_EQ(r.status, 0) << c.head << r.err;
        EXPECT_EQ(r.err, "") << c.head;
        EXPECT_EQ(r.out_bytes, c.dump) << c.head;
        std::remove(in.path.c_str());
    }
}

TEST(WriteFailure, ReaderGoingAwayMidDumpIsReported) {
    limited_input in;
    in.limit_address_space = false;
    in.path = sparse_file("P5 4000 4000 255\n", 18 + 16000000);
    in.read_at_most = 3u << 20;  // a few output buffers, far from the end
    limited_result r = run_limited({"-quiet"}, in);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "toxwd: error writing the dump: Broken pipe\n");
    EXPECT_GE(r.out_bytes, 3u << 20);
    std::remove(in.path.c_str());
}

// Large images whose one fault is at the very end: every byte before it must
// have been checked before the first byte of the dump is written.
TEST(NoPartialDump, FaultsInTheLastRowLeaveStdoutEmpty) {
    const int w = 3000, h = 1000;
    struct late_case {
        std::string image;
        std::string error;  // after "toxwd: stdin: "
    };
    std::vector<late_case> cases;
    {
        std::string img = "P5 3000 1000 254\n" + std::string(static_cast<std::size_t>(w) * h, '\x07');
        img.back() = '\xFF';
        cases.push_back({img, "sample 255 exceeds maxval 254 at row 1000, column 3000"});
        img.pop_back();
        cases.push_back({img, "truncated raster: the input ends at byte offset 3000016, in row 1000 of 1000"});
    }
    {
        std::string img = "P6 3000 1000 1000\n" + std::string(static_cast<std::size_t>(w) * h * 6, '\x01');
        img[img.size() - 6] = '\x03';
        img[img.size() - 5] = '\xE9';  // 1001
        cases.push_back({img, "sample 1001 exceeds maxval 1000 at row 1000, column 3000"});
    }
    {
        std::string img = "P2 3000 1000 9\n";
        for (int i = 0; i < w * h; ++i) img += (i % w == w - 1) ? "5\n" : "5 ";
        img[img.size() - 2] = 'x';
        cases.push_back({img, "unexpected 'x' in the raster at byte offset 6000013 (row 1000, column 3000)"});
    }
    {
        std::string img = "P1 3000 1000\n";
        for (int y = 0; y < h; ++y) img += std::string(static_cast<std::size_t>(w), '1') + "\n";
        img.resize(img.size() - 2);
        cases.push_back({img, "truncated raster: the input ends at byte offset 3001011, in row 1000 of 1000"});
    }
    for (const auto& c : cases) {
        for (feed how : {feed::file, feed::pipe}) {
            for (const char* opt : {"-directcolor", "-quiet"}) {
                run_result r = run_toxwd({opt}, c.image, how);
                const std::string what = c.image.substr(0, 2) + (how == feed::file ? " file " : " pipe ") + opt;
                EXPECT_EQ(r.status, 1) << what;
                EXPECT_EQ(r.err, "toxwd: stdin: " + c.error + "\n") << what;
                EXPECT_EQ(r.out.size(), 0u) << what;
            }
        }
    }
}

}  // namespace
