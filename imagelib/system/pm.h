// General services of the image library: program start-up, option keyword
// matching, messages, failure reports and input streams.
//
// A failure never returns to the caller: it throws pm_stop, which carries the
// exit status and the line for standard error up to the entry point. Nothing
// is written to standard output on the way, so a failed run leaves it empty.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "imagelib/system/pm_failures.h"
#include "imagelib/system/pm_fd.h"
#include "imagelib/system/pm_input.h"

// Ends the run: `status` is the exit status, `message` the complete line for
// standard error (without newline), empty when there is nothing to say.
struct pm_stop {
    int status;
    std::string message;
    pm_failure kind = pm_failure::none;
    bool read_failed = false;  // the system could not read the input (pm_fail_read)
};

// What the library needs to know about the program that uses it.
struct pm_program {
    const char* name;         // the prefix of every report
    const char* help;         // printed for -help and --help
    const char* version;      // printed after the name for -version
    const char* notice = "";  // -version's next line (copyright and licence), when not empty
};

// The library's own options, as the command line gave them.
struct pm_options {
    bool quiet = false;  // -quiet: no informational messages
};

// Records the program, so that every report carries its name; pnm_init
// does too. A program calls it first thing, before anything can fail.
void pm_set_program(const pm_program& program);

// Records the program, then takes the library's own arguments (-quiet,
// -version, -help, --help) out of the vector before the caller scans its
// options; argc is updated. -version and -help end the run at once.
pm_options pnm_init(int* argc, char** argv, const pm_program& program);

// True when `arg` selects `keyword` (which starts with its hyphen): the full
// keyword, or a prefix of it with at least `minchars` characters after the
// hyphen. A second leading hyphen is accepted ("--directcolor").
bool pm_keymatch(const char* arg, const char* keyword, int minchars);
// The same for an option that takes a value, which may also follow it after
// "=" in the same argument ("--pseudodepth=4", "-ps=4"): `*value` then points
// at the value (perhaps empty), and is null when the value is the next argument.
bool pm_keymatch_value(const char* arg, const char* keyword, int minchars, const char** value);

// Ends the run with status 1 and two lines: "<program>: <text>; -help lists
// every option", where `text` is a usage row of pm_failures.h saying what was
// wrong (its first %s the argument as typed), then "usage: <program> <usage>".
[[noreturn, gnu::format(printf, 2, 3)]] void pm_usage(const char* usage, const char* text, ...);

// One informational line "<program>: <text>" on standard error.
[[gnu::format(printf, 1, 2)]] void pm_message(const char* format, ...);

// The text of a printf-style format, whatever its length.
[[gnu::format(printf, 1, 0)]] std::string pm_vformat(const char* format, va_list args);
[[gnu::format(printf, 1, 2)]] std::string pm_format(const char* format, ...);

// Ends the run with status 1 and "<program>: <text>", where `text` is one of
// the rows of pm_failures.h (pm_text::bad_magic), whose kind the failure
// carries.
[[noreturn, gnu::format(printf, 1, 2)]] void pm_fail(const char* text, ...);

// The same for a row whose last %s is `value`, which may hold any byte, a
// zero byte too (which printf's %s would cut the line at); the other
// conversions take the arguments after `text`.
[[noreturn]] void pm_fail_holding(const std::string& value, const char* text, ...);

// Every allocation that fails ends the run this one way (a std::bad_alloc
// that escapes is reported alike at the top): "<program>: [<name>: ]out of
// memory", and when `need` is given ": <need> <bytes> bytes", where `need`
// says what needs them ("a colour table needs").
[[noreturn]] void pm_fail_memory(const char* name = nullptr, const char* need = nullptr, std::uint64_t bytes = 0);
// The same failure as a record, for the callers that catch std::bad_alloc.
pm_stop pm_memory_failure(const char* name = nullptr, const char* need = nullptr, std::uint64_t bytes = 0);
// Ends the run because reading the input named `name` failed with `err`:
// "<program>: <name>: read error: <reason>", marked as a read failure so that
// the program may tell what it had written by then.
[[noreturn]] void pm_fail_read(const std::string& name, int err);

// A state that no input, option or system can bring about, only a mistake in
// the code (a caller breaking a function's terms): throws std::logic_error
// saying `what` went wrong, which no part of the program catches.
[[noreturn]] void pm_cannot_happen(const std::string& what);

// An input stream: its input (pm_input.h) and its name for messages (the
// file argument, or "stdin"). The stream owns the input, standard input too,
// and closes it when it goes away: the input is closed as soon as the image
// is read, unless the image keeps its raster in the file and takes the input
// with it.
struct pm_file {
    std::unique_ptr<pm_input> input;
    std::string name;
    bool opened_by_name = false;  // by pm_openr, so `name` is the file's path
};

// Opens `name` for reading; "-" is standard input. Ends the run when the file
// cannot be opened.
pm_file pm_openr(const char* name);
// A stream over descriptor `fd`, which it then owns and closes.
pm_file pm_openr_fd(int fd, const char* name);
// A stream over any input.
pm_file pm_openr_input(std::unique_ptr<pm_input> input, const char* name);

// The largest value of a `bits`-bit field.
constexpr unsigned pm_bitstomaxval(int bits) { return (1u << bits) - 1u; }
