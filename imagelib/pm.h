// General services of the image library: program start-up, option keyword
// matching, messages, failure reports and input streams.
//
// A failure never returns to the caller: it throws pm_stop, which carries the
// exit status and the line for standard error up to the entry point. Nothing
// is written to standard output on the way, so a failed run leaves it empty.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>

// Ends the run: `status` is the exit status, `message` the complete line for
// standard error (without newline), empty when there is nothing to say.
struct pm_stop {
    int status;
    std::string message;
};

// Program name used as the prefix of every report.
inline constexpr const char* pm_progname = "toxwd";

// Takes the library's own arguments (-quiet, -version, -help, --help) out of
// the vector before the caller scans its options; argc is updated.
void pnm_init(int* argc, char** argv);

// True when `arg` selects `keyword` (which starts with its hyphen): the full
// keyword, or a prefix of it with at least `minchars` characters after the
// hyphen. A second leading hyphen is accepted ("--directcolor").
bool pm_keymatch(const char* arg, const char* keyword, int minchars);

[[noreturn]] void pm_usage(const char* usage);

// One informational line "toxwd: <text>" on standard error, unless -quiet.
[[gnu::format(printf, 1, 2)]] void pm_message(const char* format, ...);

// Ends the run with status 1 and "toxwd: <text>".
[[noreturn, gnu::format(printf, 1, 2)]] void pm_error(const char* format, ...);

// After read or write said EAGAIN (a descriptor that another process left
// non-blocking, such as a shared pipe): waits until `fd` is ready for
// `events` (POLLIN or POLLOUT). False when it cannot wait; errno then tells why.
bool pm_wait_ready(int fd, short events);
// True for the errno of a non-blocking descriptor that is not ready.
inline bool pm_would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

void pm_set_quiet(bool quiet);
bool pm_is_quiet();

// An input stream: a file descriptor, or bytes already in memory (used by
// in-process callers such as the fuzz target; it reads like a pipe).
struct pm_file {
    int fd = -1;
    bool owns_fd = false;
    const std::uint8_t* mem = nullptr;
    std::size_t mem_size = 0;
    std::size_t mem_pos = 0;
    std::string name;  // for messages: the file argument, or "stdin"
    // In-process callers only (tests, the fuzz target): called as each pass
    // over a raster kept in this file begins, with the descriptor the passes
    // read, so the caller can change the file under the reader.
    void (*between_passes)(int fd, void* context) = nullptr;
    void* between_passes_context = nullptr;
};

// Opens `name` for reading; "-" is standard input. Ends the run when the file
// cannot be opened.
pm_file pm_openr(const char* name);
pm_file pm_openr_stdin();
pm_file pm_openr_memory(const std::uint8_t* data, std::size_t size, const char* name);
void pm_close(pm_file& file);

// The largest value of a `bits`-bit field.
constexpr unsigned pm_bitstomaxval(int bits) { return (1u << bits) - 1u; }
