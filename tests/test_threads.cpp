// Two threads are as safe as one: a thread that cannot start leaves its work
// to the calling thread, one that starts elsewhere then runs wherever its
// caller may, a fault in either half of a split count gives what
// one thread gives, and a file is compared with its first reading once both
// halves are done.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <new>
#if defined(__linux__)
#include <sched.h>
#endif
#include <string>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "imagelib/colors/ppm_colors.h"
#include "imagelib/system/pm_settings.h"
#include "imagelib/system/pm_threads.h"
#include "support.h"

namespace {

// Copying it, as starting a thread does, fails for want of memory.
struct fails_to_copy {
    std::vector<int>* log;
    explicit fails_to_copy(std::vector<int>* l) : log(l) {}
    fails_to_copy(const fails_to_copy&) { throw std::bad_alloc(); }
    void operator()() const noexcept { log->push_back(2); }
};

TEST(Threads, AThreadThatCannotStartLeavesItsWorkToTheCallingThread) {
    std::vector<int> log;
    fails_to_copy beside(&log);
    pm_run_pair(beside, [&]() noexcept { log.push_back(1); });
    EXPECT_EQ(log, (std::vector<int>{1, 2}));
}

#if defined(__linux__)
// The helper may start on another processor than the caller's, but then runs
// wherever the caller may: it never keeps a narrower set, nor changes the
// caller's. With one processor allowed, both still run, there.
TEST(Threads, TheHelperRunsWhereverTheCallerMay) {
    cpu_set_t original;
    ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    const int here = sched_getcpu();
    ASSERT_GE(here, 0);
    CPU_SET(here, &one);
    for (const cpu_set_t* allowed : {&original, &one}) {
        ASSERT_EQ(sched_setaffinity(0, sizeof *allowed, allowed), 0);
        cpu_set_t helper, caller;
        CPU_ZERO(&helper);
        bool asked = false, ran_here = false;
        pm_run_pair([&]() noexcept { asked = sched_getaffinity(0, sizeof helper, &helper) == 0; },
                    [&]() noexcept { ran_here = true; });
        ASSERT_EQ(sched_getaffinity(0, sizeof caller, &caller), 0);
        const std::string what = allowed == &one ? "one processor" : "every processor";
        EXPECT_TRUE(asked && ran_here) << what;
        EXPECT_TRUE(CPU_EQUAL(&helper, allowed))
            << what << ": the helper may use " << CPU_COUNT(&helper) << " of " << CPU_COUNT(allowed);
        EXPECT_TRUE(CPU_EQUAL(&caller, allowed)) << what;
    }
    sched_setaffinity(0, sizeof original, &original);
}
#endif

// Forces the count's split, even on a small image, for the life of the object.
struct forced_threads {
    explicit forced_threads(unsigned threads) : scope(with_threads(threads)) {}
    static pm_settings with_threads(unsigned threads) {
        pm_settings settings = pm_settings_in_force();
        settings.max_threads = threads;
        settings.min_bytes_each = 1;
        return settings;
    }
    pm_settings_scope scope;
};

// An image of `width` x `height` whose top half takes colours 0 to 9 in its
// first 20000 pixels (which it hands to the bottom half) and 0 to 255 after
// them, and whose bottom half takes colours 54 to 299, the 44 of its own in
// its first row: each half fits 256 colours, together they hold 300, and one
// walk from the top meets the 257th early in the bottom half.
std::string halves_of_300(unsigned width, unsigned height, unsigned maxval) {
    std::vector<unsigned> rgb;
    const unsigned half = height / 2 * width;
    for (unsigned i = 0; i < width * height; ++i) {
        const unsigned c = i < 20000 ? i % 10 : i < half ? i % 256 : 54 + (i - half) % 246;
        rgb.insert(rgb.end(), {c % 200, c / 200 * 50 + 1, (c * 7) % 200});
    }
    return make_ppm(static_cast<int>(width), static_cast<int>(height), maxval, rgb, false);
}

// A read error, a sample above maxval or the file's end late in the bottom
// half, there for every pass from the count on: one thread falls back to
// DirectColor before reaching it in the count and meets it while writing the
// rows; two threads, whose bottom half meets it in the count, must do
// exactly the same, output, message and status.
TEST(ParallelColours, AFaultLateInTheBottomHalfGivesWhatOneThreadGives) {
    const unsigned width = 300, height = 2000;
    struct fault_case {
        std::string what;
        unsigned maxval;
        int count_pass;  // after the reader's check where maxval leaves room for bad samples
        int error;       // or a change
        bool cut;
    };
    const fault_case cases[] = {
        {"a read error", 255, 0, EIO, false},
        {"a sample above maxval", 200, 1, 0, false},
        {"the file's end", 255, 0, 0, true},
    };
    for (const fault_case& c : cases) {
        const std::string image = halves_of_300(width, height, c.maxval);
        const std::size_t header = image.size() - std::size_t{3} * width * height;
        const std::uint64_t late = header + std::uint64_t{3} * width * (height - 10);  // ten rows before the end
        run_result runs[2];
        for (unsigned threads : {1u, 2u}) {
            pm_fault_file file;
            for (int pass : {c.count_pass, c.count_pass + 1}) {
                pm_fault f;
                f.pass = pass;
                f.offset = late;
                f.error = c.error;
                if (c.error == 0) {
                    if (c.cut)
                        f.change = [late](std::vector<std::uint8_t>& bytes) { bytes.resize(late); };
                    else
                        f.change = [late](std::vector<std::uint8_t>& bytes) { bytes[late] = 0xFF; };
                }
                file.faults.push_back(f);
            }
            forced_threads forced(threads);
            runs[threads - 1] = run_inprocess({"-quiet"}, image, feed::file, true, &file);
            const std::string what = c.what + ", " + std::to_string(threads) + " thread(s)";
            EXPECT_EQ(file.faults[0].struck, threads == 2) << what << ": only the bottom half meets it in the count";
            EXPECT_TRUE(file.faults[1].struck) << what;
        }
        EXPECT_EQ(runs[0].status, 1) << c.what;
        EXPECT_GT(runs[0].out.size(), 100000u) << c.what << ": one thread writes DirectColor rows before the fault";
        EXPECT_EQ(runs[1].status, runs[0].status) << c.what;
        EXPECT_EQ(runs[1].err, runs[0].err) << c.what;
        EXPECT_TRUE(runs[1].out == runs[0].out)
            << c.what << ": " << runs[1].out.size() << " bytes against " << runs[0].out.size();
    }
}

// A real file, read as usual, except that during the count the top half's
// first read past `hold_at` waits until the bottom half has read the
// raster's last bytes and the file's status has been asked (or, where it is
// not asked then, half a second has passed); then the raster's first bytes
// are written over with themselves, which moves only the modification time.
// The file thus changes while the top half is still reading.
struct held_back_input final : pm_input {
    std::unique_ptr<pm_input> real;
    std::string path;
    std::uint64_t raster_start = 0, middle = 0, raster_end = 0, hold_at = 0;
    std::atomic<bool> counting{false};
    mutable std::mutex lock;
    mutable std::condition_variable moved;
    mutable bool bottom_done = false, status_asked = false;
    bool held = false, rewritten = false;

    pm_read_result read(std::uint8_t* dest, std::size_t max) override { return real->read(dest, max); }
    pm_read_result read_at(std::uint64_t offset, std::uint8_t* dest, std::size_t max) override {
        if (counting) {
            std::unique_lock<std::mutex> hold(lock);
            if (offset >= middle && offset + max >= raster_end) {
                bottom_done = true;
                moved.notify_all();
            } else if (!held && offset >= hold_at && offset < middle) {
                held = true;
                moved.wait(hold, [&] { return bottom_done; });
                moved.wait_for(hold, std::chrono::milliseconds(500), [&] { return status_asked; });
                rewritten = rewrite_start();
            }
        }
        return real->read_at(offset, dest, max);
    }
    std::optional<std::uint64_t> size() const override { return real->size(); }
    pm_input_kind kind() const override { return real->kind(); }
    std::uint64_t position() const override { return real->position(); }
    int descriptor() const override {
        if (counting) {
            std::lock_guard<std::mutex> hold(lock);
            if (bottom_done) status_asked = true;
            moved.notify_all();
        }
        return real->descriptor();
    }
    bool rewrite_start() const {
        const int fd = ::open(path.c_str(), O_RDWR);
        if (fd < 0) return false;
        std::vector<char> bytes(4096);
        const bool done = ::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(raster_start)) == 4096 &&
                          ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(raster_start)) == 4096;
        ::close(fd);
        return done;
    }
};

TEST(ParallelColours, AChangeWhileTheTopHalfReadsIsFoundAfterBothHalves) {
    const unsigned width = 512, height = 512;
    std::vector<unsigned> rgb;
    for (unsigned i = 0; i < width * height; ++i) rgb.insert(rgb.end(), {i % 3 * 100u, 7u, 9u});
    const std::string image = make_ppm(static_cast<int>(width), static_cast<int>(height), 255, rgb, false);
    const std::string path = temp_file(image);
    // An old modification time, so that the rewrite shows a new one whatever
    // the file system clock's tick.
    const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
    auto input = std::make_unique<held_back_input>();
    held_back_input* watch = input.get();
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    input->real = pm_input_fd(pm_fd(fd));
    input->path = path;
    input->raster_start = image.size() - std::uint64_t{3} * width * height;
    input->raster_end = image.size();
    input->middle = input->raster_start + std::uint64_t{3} * width * (height / 2);
    // Past the first pixels, whose colours the top half hands to the bottom before it starts.
    input->hold_at = input->raster_start + std::uint64_t{3} * width * 40;
    pm_file file = pm_openr_input(std::move(input), "img");
    int cols = 0, rows = 0, format = 0;
    unsigned maxval = 0;
    pnm_image img = pnm_readpnm(file, &cols, &rows, &maxval, &format);
    ASSERT_EQ(img.data(), nullptr) << "the raster stays in its file";
    watch->counting = true;
    forced_threads forced(2);
    int count = 0;
    try {
        ppm_computepalette(img, 256, 1, &count);
        ADD_FAILURE() << "the change went unseen";
    } catch (const pm_stop& stop) {
        EXPECT_EQ(stop.kind, pm_failure::changed_file) << stop.message;
        EXPECT_EQ(stop.message, failure_line(pm_text::changed_time, "img"));
    }
    EXPECT_TRUE(watch->held && watch->rewritten);
    std::remove(path.c_str());
}

namespace {

// A photograph-like 8-bit picture of smooth gradients and a fine pattern,
// with more colours than any colormap: what the reducer's two-thread
// passes split.
std::string gradient_picture(unsigned width, unsigned height) {
    std::vector<unsigned> rgb;
    rgb.reserve(std::size_t{3} * width * height);
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) rgb.insert(rgb.end(), {x / 4, y * 255 / height, (x * 7 + y * 3) % 256});
    return make_ppm(static_cast<int>(width), static_cast<int>(height), 255, rgb, false);
}

}  // namespace

// A photograph-like picture large enough for the reducer to count its
// halves on two threads and to diffuse errors in two bands: two threads give
// one thread's dump, and a fault late in the bottom half (in every pass)
// gives one thread's message and status.
TEST(ParallelReduction, HalvesAndBandsGiveWhatOneThreadGives) {
    const unsigned width = 1024, height = 1100;
    const std::string image = gradient_picture(width, height);
    const std::uint64_t late = image.size() - std::uint64_t{3} * width * 10;
    for (const bool fault : {false, true}) {
        for (const char* dither : {"-colors", "-nodither"}) {
            std::vector<std::string> args{"-quiet", "-colors", "200"};
            if (std::string(dither) == "-nodither") args.push_back("-nodither");
            run_result runs[2];
            for (unsigned threads : {1u, 2u}) {
                pm_fault_file file;
                for (int pass = 0; fault && pass < 4; ++pass) {
                    pm_fault f;
                    f.pass = pass;
                    f.offset = late;
                    f.error = EIO;
                    file.faults.push_back(f);
                }
                forced_threads forced(threads);
                runs[threads - 1] = run_inprocess(args, image, feed::file, true, &file);
            }
            const std::string what = std::string(fault ? "a read error, " : "") + dither;
            EXPECT_EQ(runs[0].status, fault ? 1 : 0) << what << ": " << runs[0].err;
            EXPECT_EQ(runs[1].status, runs[0].status) << what;
            EXPECT_EQ(runs[1].err, runs[0].err) << what;
            EXPECT_TRUE(runs[1].out == runs[0].out) << what;
            if (!fault) {
                EXPECT_GT(runs[0].out.size(), std::size_t{width} * height) << what;
            }
        }
    }
}

#if !defined(TOXWD_SANITIZED)
// The conversion in a child of this process under an address-space limit,
// with `threads` threads forced for every split: its status, its failure
// line and a digest of its dump (as `out`).
run_result run_forked_under_limit(const std::vector<std::string>& args, const std::string& image, unsigned threads,
                                  rlim_t limit) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const rlimit l{limit, limit};
        ::setrlimit(RLIMIT_AS, &l);
        run_result r;
        try {
            forced_threads forced(threads);
            r = run_inprocess(args, image, feed::file, false);
        } catch (...) {
            ::_exit(1);  // the harness itself ran out of room: no reply
        }
        std::string err = r.err;
        std::replace(err.begin(), err.end(), '\n', ' ');
        // A digest of the dump, not the dump: this process's footprint, which
        // the next child inherits, must not grow with what a child sends.
        const std::string reply =
            std::to_string(r.status) + "\n" + err + "\n" + std::to_string(std::hash<std::string>{}(r.out));
        for (std::size_t done = 0; done < reply.size();) {
            const ssize_t w = ::write(fds[1], reply.data() + done, reply.size() - done);
            if (w <= 0) break;
            done += static_cast<std::size_t>(w);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string reply;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int wait_status = 0;
    ::waitpid(pid, &wait_status, 0);
    run_result r;
    const std::size_t line = reply.find('\n');
    if (line == std::string::npos) return r;  // the child died before it could say (status -1)
    const std::size_t err_end = reply.find('\n', line + 1);
    r.status = std::stoi(reply.substr(0, line));
    r.err = reply.substr(line + 1, err_end - line - 1);
    r.out = reply.substr(err_end + 1);
    return r;
}

// Where one thread can reduce a picture, two can: the reduction's split
// parts take what their second thread needs before it starts, and where
// that cannot be had they run on one thread, with the same bytes. Swept
// over limits from the least at which one thread converts.
TEST(ParallelReduction, TwoThreadsConvertUnderEveryLimitOneThreadConvertsUnder) {
    const unsigned width = 1024, height = 1040;
    const std::string image = gradient_picture(width, height);
    const std::vector<std::string> args{"-quiet", "-colors", "200"};
    const rlim_t step = rlim_t{256} << 10;
    rlim_t lo = rlim_t{16} << 20, hi = rlim_t{1} << 30;
    const run_result unlimited = run_forked_under_limit(args, image, 1, RLIM_INFINITY);
    ASSERT_EQ(unlimited.status, 0);
    ASSERT_NE(run_forked_under_limit(args, image, 1, lo).status, 0) << "the sweep starts below what one thread needs";
    while (hi - lo > step) {
        const rlim_t mid = (lo + hi) / 2 / step * step;
        (run_forked_under_limit(args, image, 1, mid).status == 0 ? hi : lo) = mid;
    }
    for (rlim_t limit = hi; limit <= hi + (rlim_t{32} << 20); limit += rlim_t{1} << 20) {
        const run_result one = run_forked_under_limit(args, image, 1, limit);
        if (one.status != 0) continue;  // near the edge, where the system's own mappings fall
        const run_result two = run_forked_under_limit(args, image, 2, limit);
        EXPECT_EQ(two.status, 0) << (limit >> 10) << " KiB: one thread converts, two do not: " << two.err;
        EXPECT_TRUE(two.status != 0 || two.out == unlimited.out) << (limit >> 10) << " KiB";
    }
}
#endif

}  // namespace
