/*
 * Starts child processes and collects what they leave, takes dumps apart, reads images in process
 * and builds small PNM and PAM inputs. run_child opens the streams, forks, feeds an input pipe
 * from a second thread while the calling one drains the output, then reaps the child and gathers
 * the results. Its files and those of temp_file share one temporary folder and one counter, which
 * keeps generated names apart. The image builders write samples as given, without checking them
 * against maxval, so a test can also build bad images.
 */
#include "support.h"

#include "driver/program.h"
#include "imagelib/system/pm.h"
#include "imagelib/system/pm_mem.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

namespace {

// Numbers generated file names across temp_file and run_child; atomic, so that two threads never
// get the same number.
std::atomic<int> counter{0};

// Tests that call the library directly see its reports as a run does, with
// the program's name in front.
const bool program_known = [] {
    // A writable array, since argv holds char*, to which a string literal does not convert.
    char name[] = "toxwd";
    char* argv[] = {name, nullptr};
    int argc = 1;
    pnm_init(&argc, argv, toxwd_program());
    return true;
}();

}  // namespace

std::string failure_line(const char* text, ...) {
    va_list args;
    va_start(args, text);
    std::string line = std::string(toxwd_name) + ": " + pm_vformat(text, args);
    va_end(args);
    return line;
}

std::string usage_error(const char* text, ...) {
    va_list args;
    va_start(args, text);
    std::string lines = std::string(toxwd_name) + ": " + pm_vformat(text, args) + pm_text::usage_help + "\n";
    va_end(args);
    return lines + "usage: " + toxwd_name + " " + toxwd_usage + "\n";
}

std::string temp_dir() {
    // Made on the first call and kept for the process; if mkdtemp fails, the throw leaves `dir`
    // unset and the next call tries again. mkdtemp writes the chosen name over the X's in `tmpl`.
    static std::string dir = [] {
        std::string tmpl = "/tmp/toxwd-test-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        std::string made = tmpl;
        return made;
    }();
    return dir;
}

std::string temp_file(const std::string& contents, const std::string& name) {
    std::string path = temp_dir() + "/" + (name.empty() ? std::string("f").append(std::to_string(counter++)) : name);
    // A name used before is emptied and written again. The stream closes as the function returns,
    // so the bytes are in the file before the caller opens it.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    return path;
}

std::vector<std::string> toxwd_argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv{TOXWD_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

namespace {

// Adds the flag to those already set. It belongs to the open pipe end, not to the descriptor
// number, so the child's copy is non-blocking too.
void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Waits until `fd` is ready for `events`, for a descriptor left non-blocking.
void wait_ready(int fd, short events) {
    // Waits without a time limit. An error other than an interruption ends the wait, and the
    // caller's next read or write then meets it.
    pollfd p{fd, events, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

void pause_briefly() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

// In the forked child: standard streams in place, limits set, argv[0] run
// (exit status 127 when it cannot be started).
[[noreturn]] void become(const std::vector<std::string>& argv, const child_options& o, int in, int out, int err) {
    if (o.address_space != RLIM_INFINITY) {
        rlimit limit{o.address_space, o.address_space};
        ::setrlimit(RLIMIT_AS, &limit);
    }
    // An ignored signal stays ignored across exec, which a handler would not.
    if (o.read_at_most != UINT64_MAX) std::signal(SIGPIPE, SIG_IGN);
    // The runner's descriptors close on exec; their copies as the standard
    // streams do not. A pipe end left open in a child (this one, or one a
    // hook starts meanwhile) would keep the test from seeing the pipe's end.
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(o.program.empty() ? args[0] : o.program.c_str(), args.data());
    ::_exit(127);
}

// Writes the input into the pipe, then closes it; stops when the child stops
// reading. Returns the bytes written.
std::uint64_t feed_pipe(int fd, const child_options& o) {
    // Without this, a write after the child has closed its input would kill the test process;
    // ignored, the write fails and `put` returns false.
    std::signal(SIGPIPE, SIG_IGN);
    std::uint64_t written = 0;
    const std::size_t piece = o.slow ? 4096 : std::size_t{1} << 20;
    // Writes all `n` bytes in as many calls as that takes, since a pipe may accept part of a
    // piece; false once no more can be written.
    auto put = [&](const char* p, std::size_t n) {
        while (n > 0) {
            ssize_t w = ::write(fd, p, std::min(n, piece));
            if (w < 0 && errno == EAGAIN) {
                wait_ready(fd, POLLOUT);
                continue;
            }
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;  // the child has stopped reading
            // Pauses when a write reaches or crosses a multiple of 64 KiB: going from 61440 to
            // 65536 bytes changes the quotient from 0 to 1, so whole 4096-byte pieces pause at
            // every sixteenth.
            if (o.slow && written / (64 << 10) != (written + static_cast<std::uint64_t>(w)) / (64 << 10))
                pause_briefly();
            written += static_cast<std::uint64_t>(w);
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    };
    bool reading = true;
    if (!o.input_path.empty()) {
        int file = ::open(o.input_path.c_str(), O_RDONLY);
        std::vector<char> buf(1 << 20);
        for (ssize_t n; reading && file >= 0 && (n = ::read(file, buf.data(), buf.size())) > 0;)
            reading = put(buf.data(), static_cast<std::size_t>(n));
        if (file >= 0) ::close(file);
    } else {
        reading = put(o.input.data(), o.input.size());
    }
    if (reading && o.generated_bytes > 0) {
        // Whole patterns only, so that the repeats run on unbroken from one block to the next: a
        // 3-byte pattern gives 1048578 bytes. The pattern must not be empty, or the block would
        // never fill.
        std::string block;
        while (block.size() < (1u << 20)) block += o.pattern;
        for (std::uint64_t left = o.generated_bytes; left > 0;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
            if (!put(block.data(), n)) break;
            left -= n;
        }
    }
    ::close(fd);
    return written;
}

// Takes what arrives on `fd` into `r` as the options say, calling the hook on
// the way, until the end or `read_at_most`.
void drain_pipe(int fd, pid_t pid, const child_options& o, child_result& r) {
    std::vector<char> buf(o.slow ? 4096 : std::size_t{1} << 20);
    // With no hook this starts out true, and `hook_after` then plays no part.
    bool hooked = !o.hook;
    for (int pieces = 0;;) {
        std::uint64_t want = std::min<std::uint64_t>(buf.size(), o.read_at_most - r.out_bytes);
        if (!hooked) {
            // Tested before the zero-size check below, so a hook due exactly at `read_at_most` is
            // still called. The `continue` works out `want` again without the hook's bound.
            if (r.out_bytes >= o.hook_after) {
                o.hook(pid);
                hooked = true;
                continue;
            }
            // Stops the read exactly at the hook's point. With hook_after 100 and read_at_most
            // 150, the reads ask for at most 100 bytes, the hook runs, and at most 50 more are
            // asked for before `want` is 0.
            want = std::min(want, o.hook_after - r.out_bytes);
        }
        if (want == 0) break;
        ssize_t n = ::read(fd, buf.data(), static_cast<std::size_t>(want));
        if (n < 0 && errno == EAGAIN) {
            wait_ready(fd, POLLIN);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const auto got = static_cast<std::size_t>(n);
        if (r.out.size() < o.keep_head)
            r.out.append(buf.data(),
                         static_cast<std::size_t>(std::min<std::uint64_t>(o.keep_head - r.out.size(), got)));
        if (o.keep_tail > 0) {
            r.tail.append(buf.data(), got);
            // Trimmed after every piece, so the tail never grows past `keep_tail` plus one piece,
            // however long the output.
            if (r.tail.size() > o.keep_tail) r.tail.erase(0, r.tail.size() - o.keep_tail);
        }
        r.out_bytes += got;
        if (o.slow && ++pieces % 16 == 0) pause_briefly();  // let the pipe fill up now and then
    }
    if (!hooked && r.out_bytes >= o.hook_after) o.hook(pid);
}

}  // namespace

child_result run_child(const std::vector<std::string>& argv, const child_options& o) {
    const std::string err_path = temp_dir() + "/err" + std::to_string(counter++);
    const std::string out_path =
        o.stdout_path.empty() ? temp_dir() + "/out" + std::to_string(counter++) : o.stdout_path;
    // Used for feed::file alone. A file named by the caller is read in place and left there; one
    // made here from `input` is removed at the end.
    const std::string in_path = o.how != feed::file ? "" : !o.input_path.empty() ? o.input_path : temp_file(o.input);
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
    if ((o.how == feed::pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) ||
        (o.output_pipe && ::pipe2(out_pipe, O_CLOEXEC) != 0))
        throw std::runtime_error("pipe failed");
    if (o.nonblocking_input && in_pipe[0] >= 0) set_nonblocking(in_pipe[0]), set_nonblocking(in_pipe[1]);
    if (o.nonblocking_output && out_pipe[0] >= 0) set_nonblocking(out_pipe[0]), set_nonblocking(out_pipe[1]);
    int in = o.how == feed::pipe ? in_pipe[0]
                                 : ::open(o.how == feed::file ? in_path.c_str() : "/dev/null", O_RDONLY | O_CLOEXEC);
    int out = o.output_pipe ? out_pipe[1] : ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0 || err < 0) throw std::runtime_error("cannot open the child's standard streams");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    // Never returns: the child either becomes the program or exits, so what follows runs in the
    // parent alone.
    if (pid == 0) become(argv, o, in, out, err);
    // The child's ends belong to the child alone.
    ::close(in);
    ::close(out);
    ::close(err);
    child_result r;
    std::thread writer;
    // On its own thread, because a child blocked on a full output pipe stops reading its input:
    // one thread doing both could wait forever. The writer sets only `r.fed`, which is not read
    // here before the join, and closes its pipe end so that the child sees the end of input.
    if (o.how == feed::pipe) writer = std::thread([&] { r.fed = feed_pipe(in_pipe[1], o); });
    if (o.output_pipe) {
        // May return early at `read_at_most`; closing the read end after it is what makes the
        // child's next write fail.
        drain_pipe(out_pipe[0], pid, o, r);
        ::close(out_pipe[0]);
    }
    int wstatus = 0;
    rusage usage{};
    // wait4 gives the usage of this one child, where getrusage would merge all children waited for
    // so far.
    while (::wait4(pid, &wstatus, 0, &usage) < 0 && errno == EINTR) {
    }
    // Joined after the wait: with the child gone and no other reader left, a writer still blocked
    // on the pipe gets an error and ends.
    if (writer.joinable()) writer.join();
    // A child killed by a signal is reported as a shell does it: signal 9 gives 137.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    // Linux counts ru_maxrss in KiB.
    r.peak_resident = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
    if (!o.output_pipe) {
        r.out = read_file(out_path);
        r.out_bytes = r.out.size();
        if (o.stdout_path.empty()) ::unlink(out_path.c_str());
    }
    r.err = read_file(err_path);
    ::unlink(err_path.c_str());
    if (o.how == feed::file && o.input_path.empty()) ::unlink(in_path.c_str());
    return r;
}

run_result run_toxwd(const std::vector<std::string>& args, const std::string& input, feed how) {
    return run_child(toxwd_argv(args), {.how = how, .input = input});
}

// The caller makes sure that four bytes remain at `at`. Going through unsigned char keeps a byte
// such as 0xFF from being sign-extended over the higher ones; 00 01 00 02 gives 65538.
std::uint32_t be32(const std::string& s, std::size_t at) {
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

std::uint16_t be16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) << 8 | static_cast<unsigned char>(s[at + 1]));
}

dump_view parse_dump(const std::string& dump) {
    auto malformed = [&](const std::string& why) {
        return std::runtime_error("malformed dump of " + std::to_string(dump.size()) + " bytes: " + why);
    };
    dump_view v;
    if (dump.size() < 4 * field_count) throw malformed("shorter than its header");
    for (int i = 0; i < field_count; ++i) v.field.push_back(be32(dump, static_cast<std::size_t>(4 * i)));
    std::size_t header_size = v.field[f_header_size];
    // The size is bounded before it is used as an index. With 25 fields the header takes 100
    // bytes, so a header_size of 106 means a name of 5 bytes at 100 and its zero byte at 105.
    if (header_size < 4 * field_count + 1 || header_size > dump.size() || dump[header_size - 1] != '\0')
        throw malformed("no window name ended by a zero byte within header_size " + std::to_string(header_size));
    v.name = dump.substr(4 * field_count, header_size - 4 * field_count - 1);
    std::size_t at = header_size;
    // Held in 64 bits so that the product with 12 cannot wrap, whatever count the header claims.
    std::uint64_t ncolors = v.field[f_ncolors];
    if (at + ncolors * 12 > dump.size()) throw malformed("shorter than its " + std::to_string(ncolors) + " colours");
    for (std::uint64_t i = 0; i < ncolors; ++i, at += 12) {
        v.colours.push_back({be32(dump, at), be16(dump, at + 4), be16(dump, at + 6), be16(dump, at + 8),
                             static_cast<std::uint8_t>(dump[at + 10]), static_cast<std::uint8_t>(dump[at + 11])});
    }
    // With nothing after the colormap `at` equals the size, which substr accepts, giving empty
    // rows.
    v.rows = dump.substr(at);
    return v;
}

pm_file memory_file(const std::string& bytes) {
    return pm_openr_input(pm_input_memory(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), "img");
}

read_outcome read_image(const std::string& bytes, source from) {
    read_outcome r;
    // Reset before the input is opened, so that the peak covers opening as well as reading.
    pm_mapped_peak_reset();
    try {
        pm_file file = from == source::memory ? memory_file(bytes) : pm_openr(temp_file(bytes).c_str());
        // Both sources get the same name, so their messages can be compared.
        file.name = "img";
        pnm_image img = pnm_readpnm(file, &r.width, &r.height, &r.maxval, &r.format);
        // Taken before the rows are copied out below, so that the peak is that of the reader
        // alone.
        r.peak_mapped = pm_mapped_peak();
        r.form = img.form;
        r.kept_in_file = img.data() == nullptr && img.file != nullptr;
        r.notes = img.notes;
        // Rows come through a cursor because `data()` may be null when the raster stays in its
        // file.
        pnm_cursor c = pnm_cursor_open(img);
        for (std::uint32_t y = 0; y < img.height; ++y)
            r.raster.append(reinterpret_cast<const char*>(pnm_take(c, img.row_bytes)), img.row_bytes);
        // Set last: a stop while the rows are being taken leaves it false, though the sizes and
        // part of the raster may be filled in.
        r.ok = true;
    } catch (const pm_stop& stop) {
        r.peak_mapped = pm_mapped_peak();
        r.error = stop.message;
        r.kind = stop.kind;
    }
    return r;
}

namespace {

std::string header(const char* magic, int w, int h, int maxval) {
    std::string s = std::string(magic) + "\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
    // A maxval of 0 writes no line, which is how make_pbm gets a header without one.
    if (maxval > 0) s += std::to_string(maxval) + "\n";
    return s;
}

std::string samples(unsigned maxval, const std::vector<unsigned>& s, bool plain) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (plain) {
            out += std::to_string(s[i]);
            // Ends the line after every twelfth sample, whatever the image's width.
            out += (i + 1) % 12 == 0 ? '\n' : ' ';
        } else if (maxval > 255) {
            // Two bytes, high one first: 1000 becomes 03 E8.
            out += static_cast<char>(s[i] >> 8);
            out += static_cast<char>(s[i] & 0xFF);
        } else {
            out += static_cast<char>(s[i]);
        }
    }
    return out;
}

}  // namespace

std::string make_pbm(int w, int h, const std::vector<int>& bits, bool plain) {
    std::string s = header(plain ? "P1" : "P4", w, h, 0);
    for (int y = 0; y < h; ++y) {
        if (plain) {
            for (int x = 0; x < w; ++x) s += bits[static_cast<std::size_t>(y * w + x)] ? '1' : '0';
            s += '\n';
        } else {
            // Eight pixels to a byte, leftmost in the top bit, and each row starts a new byte. A
            // row of 10 takes two bytes: pixel 8 is the top bit of the second, whose low six bits
            // stay 0.
            for (int x = 0; x < w; x += 8) {
                unsigned byte = 0;
                for (int b = 0; b < 8 && x + b < w; ++b)
                    if (bits[static_cast<std::size_t>(y * w + x + b)]) byte |= 0x80u >> b;
                s += static_cast<char>(byte);
            }
        }
    }
    return s;
}

std::string make_pgm(int w, int h, unsigned maxval, const std::vector<unsigned>& s, bool plain) {
    return header(plain ? "P2" : "P5", w, h, static_cast<int>(maxval)) + samples(maxval, s, plain);
}

std::string make_ppm(int w, int h, unsigned maxval, const std::vector<unsigned>& rgb, bool plain) {
    return header(plain ? "P3" : "P6", w, h, static_cast<int>(maxval)) + samples(maxval, rgb, plain);
}

std::string pam_header(int w, int h, int depth, unsigned maxval, const std::string& tupltype) {
    std::string s = "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) + "\nDEPTH " +
                    std::to_string(depth) + "\nMAXVAL " + std::to_string(maxval) + "\n";
    if (!tupltype.empty()) s += "TUPLTYPE " + tupltype + "\n";
    return s + "ENDHDR\n";
}

std::string make_pam(int w, int h, int depth, unsigned maxval, const std::string& tupltype,
                     const std::vector<unsigned>& s) {
    return pam_header(w, h, depth, maxval, tupltype) + samples(maxval, s, false);
}
