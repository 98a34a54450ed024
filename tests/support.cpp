#include "support.h"

#include "driver/program.h"
#include "imagelib/system/pm.h"
#include "imagelib/system/pm_mem.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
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

std::atomic<int> counter{0};

// Tests that call the library directly see its reports as a run does, with
// the program's name in front.
const bool program_known = [] {
    char name[] = "toxwd";
    char* argv[] = {name, nullptr};
    int argc = 1;
    pnm_init(&argc, argv, toxwd_program());
    return true;
}();

}  // namespace

std::string temp_dir() {
    static std::string dir = [] {
        std::string tmpl = "/tmp/toxwd-test-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        std::string made = tmpl;
        std::atexit([] {});
        return made;
    }();
    return dir;
}

std::string temp_file(const std::string& contents, const std::string& name) {
    std::string path = temp_dir() + "/" + (name.empty() ? std::string("f").append(std::to_string(counter++)) : name);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    return path;
}

void exec_program(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
}

std::vector<std::string> toxwd_argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv{TOXWD_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

run_result run_program(const std::vector<std::string>& argv, const std::string& input, feed how,
                       const std::string& stdout_path) {
    std::string out_path = stdout_path.empty() ? temp_dir() + "/out" + std::to_string(counter++) : stdout_path;
    std::string err_path = temp_dir() + "/err" + std::to_string(counter++);
    std::string in_path = how == feed::file ? temp_file(input) : "";
    int pipefd[2] = {-1, -1};
    if (how == feed::pipe && ::pipe(pipefd) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid == 0) {
        int in = how == feed::file ? ::open(in_path.c_str(), O_RDONLY)
                 : how == feed::pipe ? pipefd[0] : ::open("/dev/null", O_RDONLY);
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (pipefd[1] >= 0) ::close(pipefd[1]);
        exec_program(argv);
    }
    std::thread writer;
    if (how == feed::pipe) {
        ::close(pipefd[0]);
        writer = std::thread([&] {
            std::signal(SIGPIPE, SIG_IGN);
            const char* p = input.data();
            std::size_t left = input.size();
            while (left > 0) {
                ssize_t n = ::write(pipefd[1], p, left);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;  // the reader stopped early
                p += n;
                left -= static_cast<std::size_t>(n);
            }
            ::close(pipefd[1]);
        });
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    if (writer.joinable()) writer.join();
    run_result r;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    if (stdout_path.empty()) ::unlink(out_path.c_str());
    ::unlink(err_path.c_str());
    if (!in_path.empty()) ::unlink(in_path.c_str());
    return r;
}

run_result run_toxwd(const std::vector<std::string>& args, const std::string& input, feed how) {
    return run_program(toxwd_argv(args), input, how);
}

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
    if (header_size < 4 * field_count + 1 || header_size > dump.size() || dump[header_size - 1] != '\0')
        throw malformed("no window name ended by a zero byte within header_size " + std::to_string(header_size));
    v.name = dump.substr(4 * field_count, header_size - 4 * field_count - 1);
    std::size_t at = header_size;
    std::uint64_t ncolors = v.field[f_ncolors];
    if (at + ncolors * 12 > dump.size()) throw malformed("shorter than its " + std::to_string(ncolors) + " colours");
    for (std::uint64_t i = 0; i < ncolors; ++i, at += 12) {
        v.colors.push_back({be32(dump, at), be16(dump, at + 4), be16(dump, at + 6), be16(dump, at + 8),
                            static_cast<std::uint8_t>(dump[at + 10]), static_cast<std::uint8_t>(dump[at + 11])});
    }
    v.rows = dump.substr(at);
    return v;
}

read_outcome read_image(const std::string& bytes, source from) {
    read_outcome r;
    pm_mapped_peak_reset();
    try {
        pm_file file = from == source::memory
                           ? pm_openr_memory(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), "img")
                           : pm_openr(temp_file(bytes).c_str());
        file.name = "img";
        pnm_image img = pnm_readpnm(file, &r.width, &r.height, &r.maxval, &r.format);
        r.peak_mapped = pm_mapped_peak();
        r.layout = img.layout;
        r.kept_in_file = img.data() == nullptr && img.file != nullptr;
        r.notes = img.notes;
        pnm_cursor c = pnm_cursor_open(img);
        for (std::uint32_t y = 0; y < img.height; ++y)
            r.raster.append(reinterpret_cast<const char*>(pnm_take(c, img.row_bytes)), img.row_bytes);
        r.ok = true;
    } catch (const pm_stop& stop) {
        r.peak_mapped = pm_mapped_peak();
        r.error = stop.message;
    }
    return r;
}

namespace {

std::string header(const char* magic, int w, int h, int maxval) {
    std::string s = std::string(magic) + "\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
    if (maxval > 0) s += std::to_string(maxval) + "\n";
    return s;
}

std::string samples(unsigned maxval, const std::vector<unsigned>& s, bool plain) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (plain) {
            out += std::to_string(s[i]);
            out += (i + 1) % 12 == 0 ? '\n' : ' ';
        } else if (maxval > 255) {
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
