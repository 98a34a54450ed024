// A 50000 x 50000 bilevel image: 2.5 gigapixels, more than a 32-bit count
// holds. It converts from a file and from a pipe, the dump is complete with
// its first and last rows in place, and the peak memory stays within the
// raster's size plus 16 MiB. A greyscale file of more than 4 GiB converts
// in megabytes of memory too, its last row read from past the 4 GiB mark:
// on 32-bit systems this needs 64-bit file offsets.
#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "support.h"

namespace {

constexpr std::uint64_t side = 50000;
constexpr std::uint64_t row_bytes = side / 8;
constexpr std::uint64_t raster_bytes = row_bytes * side;

// Runs toxwd on `path` (named, or through a pipe fed from it) and reads the
// dump as it comes, keeping only its first `head_bytes` and its last `tail_bytes`.
child_result convert(const std::string& path, bool through_pipe, std::uint64_t tail_bytes = row_bytes,
                     std::uint64_t head_bytes = 200) {
    return run_child(
        toxwd_argv(through_pipe ? std::vector<std::string>{"-quiet"} : std::vector<std::string>{"-quiet", path}),
        {.how = through_pipe ? feed::pipe : feed::none,
         .input_path = through_pipe ? path : "",
         .output_pipe = true,
         .keep_head = head_bytes,
         .keep_tail = tail_bytes});
}

TEST(Huge, TwoAndAHalfGigapixelsFromAFileAndFromAPipe) {
    // A sparse file: only the first and the last row hold data.
    const std::string header = "P4\n50000 50000\n";
    const std::string path = temp_dir() + "/huge.pbm";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string first(row_bytes, '\x5A'), last(row_bytes, '\xC3');
    ASSERT_EQ(::pwrite(fd, header.data(), header.size(), 0), static_cast<ssize_t>(header.size()));
    ASSERT_EQ(::pwrite(fd, first.data(), row_bytes, static_cast<off_t>(header.size())),
              static_cast<ssize_t>(row_bytes));
    ASSERT_EQ(::pwrite(fd, last.data(), row_bytes, static_cast<off_t>(header.size() + raster_bytes - row_bytes)),
              static_cast<ssize_t>(row_bytes));
    ::close(fd);

    for (bool through_pipe : {false, true}) {
        SCOPED_TRACE(through_pipe ? "pipe" : "file");
        const child_result c = convert(path, through_pipe);
        ASSERT_EQ(c.status, 0);
        ASSERT_GE(c.out.size(), 100u);
        const std::uint32_t header_size = be32(c.out, 0);
        EXPECT_EQ(be32(c.out, 4 * f_pixmap_width), side);
        EXPECT_EQ(be32(c.out, 4 * f_pixmap_height), side);
        EXPECT_EQ(be32(c.out, 4 * f_bytes_per_line), row_bytes);
        EXPECT_EQ(c.out_bytes, header_size + 2 * 12 + raster_bytes);
        // Bilevel rows are the raster's own bits (1 = black).
        const std::size_t rows_at = header_size + 24;
        ASSERT_GE(c.out.size(), rows_at + 8);
        EXPECT_EQ(c.out.substr(rows_at, 8), first.substr(0, 8));
        EXPECT_TRUE(c.tail == last);
#if !defined(__SANITIZE_ADDRESS__) && !defined(TOXWD_EMULATED)
        const long limit_kib = static_cast<long>((through_pipe ? raster_bytes : 0) / 1024) + 16 * 1024;
        EXPECT_LE(c.peak_resident / 1024, static_cast<std::uint64_t>(limit_kib));
#endif
    }
    ::unlink(path.c_str());
}

// A 65536 x 65537 greyscale image: 4 GiB and 64 KiB of raster in a sparse
// file, its first and last rows filled. The raster stays in the file and is
// read a piece at a time, so the memory in use is megabytes.
TEST(Huge, GreyscaleFileOverFourGibibytes) {
    constexpr std::uint64_t width = 65536, height = 65537;
    constexpr std::uint64_t raster = width * height;
    const std::string header = "P5\n65536 65537\n255\n";
    const std::string path = temp_dir() + "/over4g.pgm";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::string first(width, '\0'), last(width, '\0');
    for (std::uint64_t x = 0; x < width; ++x) {
        first[x] = static_cast<char>(x * 7);
        last[x] = static_cast<char>(255 - x * 13);
    }
    const off_t last_at = static_cast<off_t>(header.size() + raster - width);
    static_assert(sizeof(off_t) == 8, "the build must use 64-bit file offsets");
    ASSERT_EQ(::pwrite(fd, header.data(), header.size(), 0), static_cast<ssize_t>(header.size()));
    ASSERT_EQ(::pwrite(fd, first.data(), width, static_cast<off_t>(header.size())), static_cast<ssize_t>(width));
    ASSERT_EQ(::pwrite(fd, last.data(), width, last_at), static_cast<ssize_t>(width));
    ::close(fd);

    const child_result c = convert(path, false, width, 8192);
    ::unlink(path.c_str());
    ASSERT_EQ(c.status, 0);
    ASSERT_GE(c.out.size(), 200u);
    const std::uint32_t header_size = be32(c.out, 0);
    EXPECT_EQ(be32(c.out, 4 * f_pixmap_width), width);
    EXPECT_EQ(be32(c.out, 4 * f_pixmap_height), height);
    EXPECT_EQ(be32(c.out, 4 * f_bits_per_pixel), 8u);
    EXPECT_EQ(be32(c.out, 4 * f_bytes_per_line), width);
    // 256 grey entries, then the samples as they are (maxval 255, depth 8).
    const std::uint64_t rows_at = header_size + 256 * 12;
    EXPECT_EQ(c.out_bytes, rows_at + raster);
    ASSERT_GE(c.out.size(), rows_at + 1024);
    EXPECT_TRUE(c.out.substr(rows_at, 1024) == first.substr(0, 1024));
    EXPECT_TRUE(c.tail == last);
#if !defined(__SANITIZE_ADDRESS__)
    // Megabytes, against the raster's 4 GiB; under emulation the emulator's
    // own code and translations count too (about 10 MiB more).
#if defined(TOXWD_EMULATED)
    constexpr long limit_kib = 32 * 1024;
#else
    constexpr long limit_kib = 16 * 1024;
#endif
    EXPECT_LE(c.peak_resident / 1024, static_cast<std::uint64_t>(limit_kib));
#endif
}

}  // namespace
