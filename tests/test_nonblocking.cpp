// Descriptors that another process left non-blocking: a pipe on standard
// input or output whose read or write says "try again" must make the program
// wait, not fail.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support.h"

namespace {

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Runs toxwd reading `image` from a pipe and writing into another; each pipe
// is made non-blocking at both ends when asked. The test's side is slow:
// it writes the image and reads the dump in small pieces with pauses, so the
// program meets a full and an empty pipe many times.
run_result run_through_pipes(const std::string& image, bool stdin_nonblocking, bool stdout_nonblocking) {
    int in_pipe[2], out_pipe[2];
    if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
    if (stdin_nonblocking) set_nonblocking(in_pipe[0]), set_nonblocking(in_pipe[1]);
    if (stdout_nonblocking) set_nonblocking(out_pipe[0]), set_nonblocking(out_pipe[1]);
    const std::string err_path = temp_dir() + "/nonblocking-err";
    pid_t pid = ::fork();
    if (pid == 0) {
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err, 2);
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        ::execl(TOXWD_BINARY, TOXWD_BINARY, "-quiet", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    std::thread writer([&] {
        std::signal(SIGPIPE, SIG_IGN);
        for (std::size_t at = 0; at < image.size();) {
            ssize_t n = ::write(in_pipe[1], image.data() + at, std::min<std::size_t>(4096, image.size() - at));
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
            if (at % (64 << 10) < 4096) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::close(in_pipe[1]);
    });
    run_result r;
    char buf[4096];
    for (int pieces = 0;;) {
        ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (n <= 0) break;
        r.out.append(buf, static_cast<std::size_t>(n));
        // Let the pipe fill up now and then.
        if (++pieces % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(out_pipe[0]);
    writer.join();
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.err = read_file(err_path);
    return r;
}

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
        run_result r = run_through_pipes(image, e.in, e.out);
        EXPECT_EQ(r.status, 0) << "stdin " << e.in << ", stdout " << e.out << ": " << r.err;
        EXPECT_EQ(r.err, "") << "stdin " << e.in << ", stdout " << e.out;
        EXPECT_TRUE(r.out == expected.out) << "stdin " << e.in << ", stdout " << e.out << ": " << r.out.size()
                                           << " bytes of " << expected.out.size();
    }
}

}  // namespace
