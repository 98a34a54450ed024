#include "imagelib/system/pm.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

pm_program program{"", "", ""};

std::string vformat(const char* format, va_list args) {
    char small[512];
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return std::string(format);
    if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), format, args);
    big.resize(static_cast<std::size_t>(n));
    return big;
}

// Length of the well-formed UTF-8 sequence at p (at most `left` bytes) of a
// character a terminal shows as text; 0 for a byte that starts none (a stray
// continuation byte, an overlong form, a surrogate, beyond U+10FFFF) and for
// the C1 controls U+0080 to U+009F, which some terminals obey like ESC.
std::size_t printable_utf8(const unsigned char* p, std::size_t left) {
    const unsigned c = p[0];
    std::size_t n;
    unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    else return 0;
    if (left < n || p[1] < lo || p[1] > hi) return 0;
    for (std::size_t i = 2; i < n; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    if (c == 0xC2 && p[1] <= 0x9F) return 0;
    return n;
}

// A message as it may reach a terminal: control bytes (line ends, ESC, DEL,
// the C1 controls) and bytes that are not well-formed UTF-8 become C-style
// escapes, so a line stays one line and no input can steer the terminal.
// Printable ASCII and well-formed UTF-8 text stay as they are.
std::string escape_for_terminal(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size;) {
        const unsigned c = p[i];
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c >= 0x80) {
            if (std::size_t n = printable_utf8(p + i, size - i); n > 0) {
                out.append(text, i, n);
                i += n;
                continue;
            }
        }
        char esc[8];
        if (c == '\n') std::snprintf(esc, sizeof esc, "\\n");
        else if (c == '\r') std::snprintf(esc, sizeof esc, "\\r");
        else if (c == '\t') std::snprintf(esc, sizeof esc, "\\t");
        else std::snprintf(esc, sizeof esc, "\\x%02x", c);
        out += esc;
        ++i;
    }
    return out;
}

// The library's own arguments. -help and -version end the run at once.
enum class own_arg { none, quiet, version, help };

own_arg classify(const char* arg) {
    if (std::strcmp(arg, "--help") == 0) return own_arg::help;
    if (pm_keymatch(arg, "-quiet", 2)) return own_arg::quiet;
    if (pm_keymatch(arg, "-version", 2)) return own_arg::version;
    if (pm_keymatch(arg, "-help", 2)) return own_arg::help;
    return own_arg::none;
}

void write_stdout(const std::string& text) {
    if (int e = pm_write_all(1, text.data(), text.size()))
        throw pm_stop{1, std::string(program.name) + ": error writing to standard output: " + std::strerror(e)};
}

}  // namespace

bool pm_wait_ready(int fd, short events) {
    const int saved = errno;
    for (;;) {
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, -1);
        if (n > 0) {
            errno = saved;
            return true;  // ready, or an error condition the retried call reports
        }
        if (n < 0 && errno != EINTR) return false;
    }
}

int pm_write_all(int fd, const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && pm_would_block(errno) && pm_wait_ready(fd, POLLOUT)) continue;
        if (w <= 0) return w < 0 ? errno : EIO;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return 0;
}

const char* pm_progname() { return program.name; }

pm_options pnm_init(int* argc, char** argv, const pm_program& who) {
    program = who;
    pm_options options;
    // The library's own arguments may stand anywhere: it cannot know which of
    // the program's options take a value, so it looks at every argument.
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] == '-' && arg[1] != '\0') {
            switch (classify(arg)) {
                case own_arg::quiet: options.quiet = true; continue;
                case own_arg::version:
                    write_stdout(std::string(program.name) + " " + program.version + "\n");
                    throw pm_stop{0, ""};
                case own_arg::help: write_stdout(program.help); throw pm_stop{0, ""};
                case own_arg::none: break;
            }
        }
        argv[kept++] = argv[i];
    }
    argv[kept] = nullptr;
    *argc = kept;
    return options;
}

bool pm_keymatch(const char* arg, const char* keyword, int minchars) {
    if (arg[0] != '-' || keyword[0] != '-') return false;
    // "--name" is read as "-name"; a lone "--" selects nothing.
    if (arg[1] == '-') ++arg;
    std::size_t arglen = std::strlen(arg + 1);
    std::size_t keylen = std::strlen(keyword + 1);
    if (arglen == 0 || arglen > keylen) return false;
    if (arglen < static_cast<std::size_t>(minchars) && arglen != keylen) return false;
    return std::strncmp(arg + 1, keyword + 1, arglen) == 0;
}

void pm_usage(const char* usage) {
    throw pm_stop{1, std::string("usage: ") + program.name + " " + usage};
}

void pm_message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = escape_for_terminal(vformat(format, args));
    va_end(args);
    // One write per line, so lines from concurrent processes do not interleave.
    std::string line = std::string(program.name) + ": " + text + "\n";
    pm_write_all(2, line.data(), line.size());
}

void pm_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = escape_for_terminal(vformat(format, args));
    va_end(args);
    throw pm_stop{1, std::string(program.name) + ": " + text};
}

pm_file pm_openr(const char* name) {
    // Standard input is read once and closed with the stream like any file.
    if (std::strcmp(name, "-") == 0) return pm_openr_fd(0, name);
    int fd;
    do {
        fd = ::open(name, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) pm_error("%s: %s", name, std::strerror(errno));
    pm_file f = pm_openr_fd(fd, name);
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) pm_error("%s: %s", name, std::strerror(EISDIR));
    return f;
}

pm_file pm_openr_memory(const std::uint8_t* data, std::size_t size, const char* name) {
    return pm_openr_input(pm_input_memory(data, size), name);
}

pm_file pm_openr_fd(int fd, const char* name) { return pm_openr_input(pm_input_fd(pm_fd(fd)), name); }

pm_file pm_openr_input(std::unique_ptr<pm_input> input, const char* name) { return pm_file{std::move(input), name}; }

void pm_close(pm_file& file) { file.input.reset(); }
