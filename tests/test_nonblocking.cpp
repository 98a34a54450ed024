// Descriptors that another process left non-blocking: a pipe on standard
// input or output whose read or write says "try again" must make the program
// wait, not fail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

TEST(NonBlocking, PipesLeftNonBlockingGiveTheSameDump) {
    // 512 x 512 greys: a 256 KiB raster in, a dump of more than 256 KiB out,
    // each several times what a pipe holds.
    std::vector<unsigned> samples(512 * 512);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<unsigned>((i * 7 + i / 512) & 0xFF);
    const std::string image = make_pgm(512, 512, 255, samples, false);
    const run_result expected = run_toxwd({"-quiet"}, image, feed::pipe);
    ASSERT_EQ(expected.status, 0) << expected.err;
    struct ends {
        bool in, out;
    };
    for (const ends& e : {ends{true, false}, ends{false, true}, ends{true, true}}) {
        // The test's side is slow, so the program meets a full and an empty
        // pipe many times.
        const child_result r = run_child(toxwd_argv({"-quiet"}), {.how = feed::pipe,
                                                                  .input = image,
                                                                  .output_pipe = true,
                                                                  .nonblocking_input = e.in,
                                                                  .nonblocking_output = e.out,
                                                                  .slow = true});
        EXPECT_EQ(r.status, 0) << "stdin " << e.in << ", stdout " << e.out << ": " << r.err;
        EXPECT_EQ(r.err, "") << "stdin " << e.in << ", stdout " << e.out;
        EXPECT_TRUE(r.out == expected.out)
            << "stdin " << e.in << ", stdout " << e.out << ": " << r.out.size() << " bytes of " << expected.out.size();
    }
}

}  // namespace
