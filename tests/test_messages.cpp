// What a failure says: checks made in the order that gives the useful
// message, places and limits that are right, and text taken from the input
// (file names, header text) that can neither break the line nor reach the
// terminal as control bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "support.h"

namespace {

struct message_case {
    std::vector<std::string> args;
    std::string input;  // on standard input (a pipe)
    std::string err;    // the whole of standard error
};

void expect_messages(const std::vector<message_case>& cases) {
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += "[" + a + "]";
        run_result r = run_toxwd(c.args, c.input, feed::pipe);
        EXPECT_EQ(r.status, 1) << shown;
        EXPECT_EQ(r.err, c.err) << shown;
        EXPECT_TRUE(r.out.empty()) << shown;
    }
}

TEST(Messages, PlacesAndLimitsAreTheOnesThatMatter) {
    const std::string pam_top = "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\n";
    expect_messages({
        // A surplus argument is a usage error before any file is opened.
        {{"/nonexistent/missing", "other"}, "", usage_error(pm_text::usage_surplus, "other", "/nonexistent/missing")},
        {{"-directcolor", "/nonexistent/missing", "other", "more"},
         "",
         usage_error(pm_text::usage_surplus, "other", "/nonexistent/missing")},
        // The offending number's first byte.
        {{},
         "P2 1 1 15\n9999999999999\n",
         failure_line(pm_text::plain_sample_too_long, "stdin", 10ull, 15u, 1ull, 1ull) + "\n"},
        {{},
         "P3 1 1 15\n1 2 123456789012\n",
         failure_line(pm_text::plain_sample_too_long, "stdin", 14ull, 15u, 1ull, 1ull) + "\n"},
        // Every maxval too large names the limit that applies, 65535.
        {{}, "P5 1 1 4294967296\n", failure_line(pm_text::maxval_range, "stdin", "4294967296", 65535u) + "\n"},
        {{},
         "P6 1 1 99999999999999999999999999999\n",
         failure_line(pm_text::maxval_range, "stdin", "999999999999999999999999...", 65535u) + "\n"},
        {{},
         pam_top + "MAXVAL 4294967296\n",
         failure_line(pm_text::pam_maxval_range, "stdin", 5u, "4294967296") + "\n"},
        // PAM errors about the header name its line.
        {{},
         pam_top + "MAXVAL 255\nTUPLTYPE RGB\nENDHDR\n",
         failure_line(pm_text::pam_depth_mismatch, "stdin", 4u, "1", "RGB", 3u) + "\n"},
        {{},
         pam_top + "MAXVAL 255\n\nTUPLTYPE HSV\nENDHDR\n",
         failure_line(pm_text::pam_tupltype_unsupported, "stdin", 7u, "HSV") + "\n"},
    });
}

TEST(Messages, ASurplusArgumentAfterAFifoDoesNotWaitForAWriter) {
    const std::string fifo = temp_dir() + "/fifo";
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A writer waits on the FIFO for a reader. Should the program open it,
    // the writer's open returns while the run is still going (the program
    // cannot end before the writer closes), and lets the program go on: a
    // failing run ends with the wrong message, not a hang. Otherwise the test
    // releases the writer itself once the run has ended.
    std::atomic<bool> run_ended{false};
    bool opened_by_the_program = false;
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        opened_by_the_program = !run_ended;
        if (fd >= 0) ::close(fd);
    });
    run_result r = run_toxwd({fifo, "extra"}, "", feed::none);
    run_ended = true;
    const int release = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    writer.join();
    if (release >= 0) ::close(release);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, usage_error(pm_text::usage_surplus, "extra", fifo.c_str()));
    EXPECT_FALSE(opened_by_the_program);
    ::unlink(fifo.c_str());
}

// Names and header text with bytes that would break the line or steer the
// terminal: each failure stays one line, with those bytes escaped, while
// printable text and well-formed UTF-8 stay readable.
TEST(Messages, InputTextIsEscapedAndTheFailureIsOneLine) {
    struct name_case {
        std::string name;
        std::string shown;
    };
    const name_case names[] = {
        {"a\nb", "a\\nb"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"tab\there\rcr", "tab\\there\\rcr"},
        {"del\x7f", "del\\x7f"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // UTF-8 stays as it is
        {"c1\xc2\x9b"
         "2J",
         "c1\\xc2\\x9b2J"},                  // U+009B, a terminal's CSI
        {"bad\xff\xc3(", "bad\\xff\\xc3("},  // not UTF-8
        {"over\xc0\xaf", "over\\xc0\\xaf"},  // overlong '/'
    };
    for (const auto& n : names) {
        // A file that cannot be opened, and one that is not an image.
        run_result r = run_toxwd({temp_dir() + "/missing " + n.name}, "", feed::none);
        const std::string missing = temp_dir() + "/missing " + n.shown;
        EXPECT_EQ(r.err, failure_line(pm_text::cannot_open, missing.c_str(), std::strerror(ENOENT)) + "\n");
        const std::string path = temp_file("P5 2 2 255\n\x01", "bad " + n.name);
        r = run_toxwd({path}, "", feed::none);
        EXPECT_EQ(r.status, 1);
        const std::string bad = temp_dir() + "/bad " + n.shown;
        EXPECT_EQ(r.err, failure_line(pm_text::truncated_raster, bad.c_str(), 12ull, 1ull, 2u) + "\n");
    }
    // Header text.
    run_result r =
        run_toxwd({}, "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE \x1b]0;x\x07\nENDHDR\n\x01", feed::pipe);
    EXPECT_EQ(r.err, failure_line(pm_text::pam_tupltype_unsupported, "stdin", 6u, "\\x1b]0;x\\x07") + "\n");
}

TEST(Messages, TheWindowNameKeepsTheBytesAsTyped) {
    const std::string path = temp_file("P5 1 1 255\n\x07", "name\n\x1b\xff");
    run_result r = run_toxwd({path}, "", feed::none);
    ASSERT_EQ(r.status, 0) << r.err;
    dump_view d = parse_dump(r.out);
    EXPECT_EQ(d.name, path);
}

}  // namespace
