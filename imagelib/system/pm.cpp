#include "imagelib/system/pm.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

pm_program program{"", "", "", ""};

// Length of the well-formed UTF-8 sequence at p (at most `left` bytes) of a
// character a terminal shows as text; 0 for a byte that starts none (a stray
// continuation byte, an overlong form, a surrogate, beyond U+10FFFF) and for
// the C1 controls U+0080 to U+009F, which some terminals obey like ESC.
std::size_t printable_utf8(const unsigned char* p, std::size_t left) {
    const unsigned c = p[0];
    std::size_t n;
    unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF)
        n = 2;
    else if (c >= 0xE0 && c <= 0xEF)
        n = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    else if (c >= 0xF0 && c <= 0xF4)
        n = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    else
        return 0;
    if (left < n || p[1] < lo || p[1] > hi) return 0;
    for (std::size_t i = 2; i < n; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    if (c == 0xC2 && p[1] <= 0x9F) return 0;
    return n;
}

// The code point of the well-formed `n`-byte UTF-8 sequence at p when it is
// one that reorders or breaks the displayed line without being a control
// byte: the directional marks (the Arabic letter mark among them),
// embeddings, overrides and isolates, the line and paragraph separators, and
// the byte-order mark. 0 for any other.
unsigned reordering_mark(const unsigned char* p, std::size_t n) {
    if (n == 2) return ((p[0] & 0x1Fu) << 6 | (p[1] & 0x3Fu)) == 0x061C ? 0x061C : 0;
    if (n != 3) return 0;
    const unsigned u = (p[0] & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
    const bool reorders =
        u == 0x200E || u == 0x200F || (u >= 0x2028 && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069) || u == 0xFEFF;
    return reorders ? u : 0;
}

// A message as it may reach a terminal: control bytes (line ends, ESC, DEL,
// the C1 controls) and bytes that are not well-formed UTF-8 become C-style
// escapes, so a line stays one line and no input can steer the terminal; the
// characters that reorder or break a displayed line become \uXXXX, so no name
// can show the rest of a message reversed; a backslash becomes \\, so every
// escape reads back to one text. Other printable text stays as it is.
std::string escape_for_terminal(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size;) {
        const unsigned c = p[i];
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c >= 0x80) {
            if (std::size_t n = printable_utf8(p + i, size - i); n > 0) {
                if (const unsigned u = reordering_mark(p + i, n); u != 0) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", u);
                    out += esc;
                } else {
                    out.append(text, i, n);
                }
                i += n;
                continue;
            }
        }
        char esc[8];
        if (c == '\\')
            std::snprintf(esc, sizeof esc, "\\\\");
        else if (c == '\n')
            std::snprintf(esc, sizeof esc, "\\n");
        else if (c == '\r')
            std::snprintf(esc, sizeof esc, "\\r");
        else if (c == '\t')
            std::snprintf(esc, sizeof esc, "\\t");
        else
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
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
    if (int e = pm_write_all(1, text.data(), text.size())) pm_fail(pm_text::output_write_error, std::strerror(e));
}

}  // namespace

void pm_set_program(const pm_program& who) { program = who; }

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
                case own_arg::quiet:
                    options.quiet = true;
                    continue;
                case own_arg::version:
                    write_stdout(std::string(program.name) + " " + program.version + "\n" +
                                 (*program.notice != '\0' ? std::string(program.notice) + "\n" : ""));
                    throw pm_stop{0, ""};
                case own_arg::help:
                    write_stdout(program.help);
                    throw pm_stop{0, ""};
                case own_arg::none:
                    break;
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

bool pm_keymatch_value(const char* arg, const char* keyword, int minchars, const char** value) {
    const char* equals = std::strchr(arg, '=');
    *value = nullptr;
    if (equals == nullptr) return pm_keymatch(arg, keyword, minchars);
    if (!pm_keymatch(std::string(arg, equals).c_str(), keyword, minchars)) return false;
    *value = equals + 1;
    return true;
}

void pm_usage(const char* usage, const char* text, ...) {
    va_list args;
    va_start(args, text);
    std::string what = escape_for_terminal(pm_vformat(text, args));
    va_end(args);
    throw pm_stop{
        1, std::string(program.name) + ": " + what + pm_text::usage_help + "\nusage: " + program.name + " " + usage,
        pm_failure::usage};
}

std::string pm_vformat(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) return std::string(format);
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<std::size_t>(n));
    return text;
}

std::string pm_format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = pm_vformat(format, args);
    va_end(args);
    return text;
}

void pm_message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = escape_for_terminal(pm_vformat(format, args));
    va_end(args);
    // One write per line, so lines from concurrent processes do not interleave.
    std::string line = std::string(program.name) + ": " + text + "\n";
    pm_write_all(2, line.data(), line.size());
}

void pm_fail(const char* text, ...) {
    va_list args;
    va_start(args, text);
    std::string line = escape_for_terminal(pm_vformat(text, args));
    va_end(args);
    throw pm_stop{1, std::string(program.name) + ": " + line, pm_failure_kind(text)};
}

void pm_fail_holding(const std::string& value, const char* text, ...) {
    const std::string format = text;
    const std::size_t at = format.rfind("%s");
    va_list args;
    va_start(args, text);
    std::string line = pm_vformat(format.substr(0, at).c_str(), args);
    va_end(args);
    line += value + format.substr(at + 2);  // the rest holds no conversion
    throw pm_stop{1, std::string(program.name) + ": " + escape_for_terminal(line), pm_failure_kind(text)};
}

pm_stop pm_memory_failure(const char* name, const char* need, std::uint64_t bytes) {
    std::string line;
    const auto n = static_cast<unsigned long long>(bytes);
    if (name == nullptr)
        line = need == nullptr ? pm_format(pm_text::out_of_memory) : pm_format(pm_text::memory_needed, need, n);
    else
        line = need == nullptr ? pm_format(pm_text::file_out_of_memory, name)
                               : pm_format(pm_text::file_memory_needed, name, need, n);
    return pm_stop{1, std::string(program.name) + ": " + escape_for_terminal(line), pm_failure::memory};
}

void pm_fail_memory(const char* name, const char* need, std::uint64_t bytes) {
    throw pm_memory_failure(name, need, bytes);
}

void pm_fail_read(const std::string& name, int err) {
    pm_stop stop{1,
                 std::string(program.name) + ": " +
                     escape_for_terminal(pm_format(pm_text::read_error, name.c_str(), std::strerror(err))),
                 pm_failure::io};
    stop.read_failed = true;
    throw stop;
}

void pm_cannot_happen(const std::string& what) { throw std::logic_error(what); }

pm_file pm_openr(const char* name) {
    // Standard input is read once and closed with the stream like any file.
    if (std::strcmp(name, "-") == 0) return pm_openr_fd(0, name);
    int fd;
    do {
        fd = ::open(name, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) pm_fail(pm_text::cannot_open, name, std::strerror(errno));
    pm_file f = pm_openr_fd(fd, name);
    f.opened_by_name = true;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) pm_fail(pm_text::cannot_open, name, std::strerror(EISDIR));
    return f;
}

pm_file pm_openr_fd(int fd, const char* name) { return pm_openr_input(pm_input_fd(pm_fd(fd)), name); }

pm_file pm_openr_input(std::unique_ptr<pm_input> input, const char* name) { return pm_file{std::move(input), name}; }
