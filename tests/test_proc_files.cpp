// Files whose size says less than they hold (procfs and sysfs files say 0,
// and so do some FUSE file systems) are read as streams: such a file and a
// pipe of the same bytes give the same dump or the same message.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "imagelib/pnm/pnm_internal.h"
#include "support.h"

namespace {

// Calls `use` with the path of a file whose size reads as 0 and whose bytes
// start with `header`: /proc/PID/cmdline of a shell started with the header
// as its argv[0], so the file holds the arguments, each ended by a zero byte
// ("\0-c\0..." follows the header). The shell says it is ready, then writes
// until its output is closed, which ends it once `use` returns.
void with_cmdline_file(const std::string& header, const std::function<void(const std::string& path)>& use) {
    run_child({header, "-c", "echo ready; cat /dev/zero"},
              {.output_pipe = true,
               .keep_head = 0,
               .read_at_most = 6,
               .hook_after = 6,
               .hook = [&](pid_t pid) { use("/proc/" + std::to_string(pid) + "/cmdline"); },
               .program = "/bin/sh"});
}

TEST(ProcFiles, AFileWhoseSizeReadsAsZeroConvertsAsTheSameBytesThroughAPipe) {
    struct proc_case {
        std::string header;
        std::vector<std::string> args;
        bool converts;  // or fails, with the same message either way
    };
    const proc_case cases[] = {
        {"P5 1 1 255\n", {}, true},
        {"P5 3 2 255\n", {}, true},
        {"P5 3 2 255\n", {"-directcolor"}, true},
        {"P5 5 1 200\n", {}, true},
        {"P6 2 1 255\n", {}, true},
        {"P4 8 3\n", {}, true},
        {"P7\nWIDTH 2\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n", {}, true},
        {"P5 2 1 40\n", {}, false},       // '-' is 45: above maxval
        {"P5 100 100 255\n", {}, false},  // the raster is cut short
    };
    for (const auto& c : cases) {
        with_cmdline_file(c.header, [&](const std::string& path) {
            struct stat st;
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            ASSERT_TRUE(S_ISREG(st.st_mode));
            ASSERT_EQ(st.st_size, 0) << "procfs now gives sizes: this test needs another file of size 0";
            const std::string bytes = read_file(path);
            ASSERT_EQ(bytes.rfind(c.header, 0), 0u);
            std::string options;
            for (const auto& a : c.args) options += " " + a;
            const run_result from_file =
                run_child({"/bin/sh", "-c", std::string(TOXWD_BINARY) + " -quiet" + options + " < " + path});
            std::vector<std::string> args = c.args;
            args.insert(args.begin(), "-quiet");
            const run_result from_pipe = run_toxwd(args, bytes, feed::pipe);
            const std::string what = c.header.substr(0, 2) + options;
            EXPECT_EQ(from_file.status, c.converts ? 0 : 1) << what << ": " << from_file.err;
            EXPECT_EQ(from_file.status, from_pipe.status) << what;
            EXPECT_EQ(from_file.err, from_pipe.err) << what;
            EXPECT_TRUE(from_file.out == from_pipe.out) << what;
            if (c.converts) {
                EXPECT_GT(from_file.out.size(), 100u) << what;
            }
        });
    }
}

// The decision itself: a raster stays in its file only when the file is
// regular and its size covers every byte already read from it.
TEST(ProcFiles, ARasterStaysInItsFileOnlyWhenTheSizeCoversWhatWasRead) {
    constexpr pm_input_kind regular = pm_input_kind::regular_file;
    constexpr pm_input_kind stream = pm_input_kind::stream;
    struct size_case {
        pm_input_kind kind;
        std::optional<std::uint64_t> size;
        std::uint64_t bytes_read;
        bool end_seen;  // a read met the file's end after those bytes
        bool stays;
    };
    const size_case cases[] = {
        {regular, 0, 12, false, false},   // procfs, sysfs: size 0
        {regular, 11, 12, false, false},  // smaller than the header already read
        {regular, 12, 12, true, true},    // a real file cut after its header: truncated, as before
        {regular, 4096, 12, false, true},
        {regular, 4096, 12, true, false},       // sysfs: 4096 whatever the file holds
        {regular, 4096, 131072, false, false},  // read on past its size
        {regular, std::nullopt, 12, false, false},
        {stream, 0, 12, false, false},  // a pipe, a device, a socket
        {stream, 4096, 12, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pnm_raster_stays_in_file(c.kind, c.size, c.bytes_read, c.end_seen), c.stays)
            << (c.kind == regular ? "regular" : "stream") << ", size " << c.size.value_or(UINT64_MAX) << ", read "
            << c.bytes_read << (c.end_seen ? ", end seen" : "");
    }
    // And as the system describes a real procfs file and a real regular one.
    // Another process's file: an emulator may stand in for this process's own.
    const std::string parent_cmdline = "/proc/" + std::to_string(::getppid()) + "/cmdline";
    pm_file proc = pm_openr(parent_cmdline.c_str());
    EXPECT_FALSE(pnm_raster_stays_in_file(proc.input->kind(), proc.input->size(), 12, false));
    const std::string path = temp_file("P5 1 1 255\n\x07");
    pm_file real = pm_openr(path.c_str());
    EXPECT_TRUE(pnm_raster_stays_in_file(real.input->kind(), real.input->size(), 12, false));
    std::remove(path.c_str());
}

// A file that says 4096 bytes and holds fewer, as every sysfs file does: a
// short image in it is truncated, as it would be through a pipe, not a file
// that changed.
struct sysfs_like_input final : pm_input {
    std::unique_ptr<pm_input> bytes;
    pm_read_result read(std::uint8_t* dest, std::size_t max) override { return bytes->read(dest, max); }
    pm_read_result read_at(std::uint64_t offset, std::uint8_t* dest, std::size_t max) override {
        return bytes->read_at(offset, dest, max);
    }
    std::optional<std::uint64_t> size() const override { return 4096; }
    pm_input_kind kind() const override { return pm_input_kind::regular_file; }
    std::uint64_t position() const override { return bytes->position(); }
};

TEST(ProcFiles, AShortImageInAFileThatSaysMoreIsTruncated) {
    const std::string image = "P5 100 10 255\n" + std::string(50, '\x07');
    auto input = std::make_unique<sysfs_like_input>();
    input->bytes =
        pm_input_memory(reinterpret_cast<const std::uint8_t*>(image.data()), image.size(), pm_input_kind::regular_file);
    pm_file file = pm_openr_input(std::move(input), "power");
    int cols = 0, rows = 0, format = 0;
    unsigned maxval = 0;
    try {
        pnm_readpnm(file, &cols, &rows, &maxval, &format);
        ADD_FAILURE() << "a short image was read";
    } catch (const pm_stop& stop) {
        EXPECT_EQ(stop.kind, pm_failure::truncated) << stop.message;
        EXPECT_EQ(stop.message, failure_line(pm_text::truncated_raster, "power", 64ull, 1ull, 10u));
    }
}

}  // namespace
