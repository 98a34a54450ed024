// General services of the image library: program start-up, option keyword
// matching, messages, failure reports and input streams.
//
// A failure never returns to the caller: it throws pm_stop, which carries the
// exit status and the line for standard error up to the entry point. Nothing
// is written to standard output on the way, so a failed run leaves it empty.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "imagelib/system/pm_input.h"

// Ends the run: `status` is the exit status, `message` the complete line for
// standard error (without newline), empty when there is nothing to say.
struct pm_stop {
    int status;
    std::string message;
};

// What the library needs to know about the program that uses it.
struct pm_program {
    const char* name;     // the prefix of every report
    const char* help;     // printed for -help and --help
    const char* version;  // printed after the name for -version
};

// The library's own options, as the command line gave them.
struct pm_options {
    bool quiet = false;   // -quiet: no informational messages
};

// Records the program, then takes the library's own arguments (-quiet,
// -version, -help, --help) out of the vector before the caller scans its
// options; argc is updated. -version and -help end the run at once.
pm_options pnm_init(int* argc, char** argv, const pm_program& program);

// The name every report starts with, as given to pnm_init.
const char* pm_progname();

// True when `arg` selects `keyword` (which starts with its hyphen): the full
// keyword, or a prefix of it with at least `minchars` characters after the
// hyphen. A second leading hyphen is accepted ("--directcolor").
bool pm_keymatch(const char* arg, const char* keyword, int minchars);

// Ends the run with status 1 and the line "usage: <program> <usage>".
[[noreturn]] void pm_usage(const char* usage);

// One informational line "<program>: <text>" on standard error.
[[gnu::format(printf, 1, 2)]] void pm_message(const char* format, ...);

// Ends the run with status 1 and "<program>: <text>".
[[noreturn, gnu::format(printf, 1, 2)]] void pm_error(const char* format, ...);

// Writes all `n` bytes to descriptor `fd`, retrying after interruptions and
// short writes, and waiting when a non-blocking descriptor is not ready.
// Returns 0, or the errno of the failure (EIO when the descriptor takes
// nothing).
int pm_write_all(int fd, const void* data, std::size_t n);

// After read or write said EAGAIN (a descriptor that another process left
// non-blocking, such as a shared pipe): waits until `fd` is ready for
// `events` (POLLIN or POLLOUT). False when it cannot wait; errno then tells why.
bool pm_wait_ready(int fd, short events);
// True for the errno of a non-blocking descriptor that is not ready.
inline bool pm_would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// An input stream: its input (pm_input.h) and its name for messages (the
// file argument, or "stdin"). The stream owns the input, standard input too,
// and closes it when it goes away: the input is closed as soon as the image
// is read, unless the image keeps its raster in the file and takes the input
// with it.
struct pm_file {
    std::unique_ptr<pm_input> input;
    std::string name;
};

// Opens `name` for reading; "-" is standard input. Ends the run when the file
// cannot be opened.
pm_file pm_openr(const char* name);
// A stream over `size` bytes at `data`, which must outlive it; it reads like a pipe.
pm_file pm_openr_memory(const std::uint8_t* data, std::size_t size, const char* name);
// A stream over descriptor `fd`, which it then owns and closes.
pm_file pm_openr_fd(int fd, const char* name);
// A stream over any input.
pm_file pm_openr_input(std::unique_ptr<pm_input> input, const char* name);
void pm_close(pm_file& file);

// The largest value of a `bits`-bit field.
constexpr unsigned pm_bitstomaxval(int bits) { return (1u << bits) - 1u; }
