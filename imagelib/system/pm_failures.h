// Every way a run can fail, one row each: a name, the kind of failure, and
// the words after "<program>: " as a printf format. The words live here
// alone: the code raises a failure by its row's name (pm_fail in pm.h), and
// tests name the row (pm_format(pm_text::bad_magic, "stdin")) or check the
// kind, rather than repeat the words.
#pragma once

#include <cstdint>

// What made a run fail, for callers and tests that act on the kind rather
// than on the words.
enum class pm_failure : std::uint8_t {
    none,          // not a failure: -help or -version ended the run
    malformed,     // the input breaks a format rule
    truncated,     // the input ends before the image does
    beyond_limit,  // a size past what the reader or the dump can take
    changed_file,  // a file changed while it was being read
    io,            // a file cannot be opened, read or written
    memory,        // the system has no room
    usage,         // the command line, or how the program was called
};

// A table, aligned by hand.
// clang-format off

// The openings several rows share.
#define PM_FILE_CHANGED "%s: the file changed while it was being read: "
#define PM_PAM_LINE "%s: PAM header line %u: "
#define PM_TOO_WIDE_DIRECT                                                                                       \
    "%s: the image is too wide for a DirectColor dump: a row of %llu pixels takes %llu bytes, more than the " \
    "32-bit bytes_per_line field holds; PseudoColor would fit, but the image has more than "

// row(name, kind, words)
#define PM_FAILURE_ROWS(row)                                                                                          \
    /* The command line and the standard descriptors. */                                                             \
    row(usage_unknown_option, usage, "%s: unknown option")                                                             \
    row(usage_no_value, usage, "%s: a value must follow")                                                              \
    row(usage_not_number, usage, "%s: not a number")                                                                   \
    row(usage_depth_range, usage, "%s: the pseudo depth must be 1 to 16")                                              \
    row(usage_surplus, usage, "%s: after the input file %s: options come before it, and only one file is read") \
    row(colours_range, usage, "%s: a colormap holds %ld to %ld colours")                                               \
    row(colours_range_read_as, usage, "%s: read as %ld, and a colormap holds %ld to %ld colours")                     \
    row(colours_direct, usage, "-colors %d: a DirectColor dump has no colormap; leave out -directcolor or -colors")    \
    row(colours_depth, usage, "-colors %d: a colormap of -pseudodepth %d holds at most %ld colours")                   \
    row(standard_unfillable, usage, "%s is closed, and /dev/null cannot be opened in its place: %s")                  \
    row(output_closed, usage, "standard output is closed")                                                             \
    row(output_terminal, usage, "standard output is a terminal: a dump is binary; redirect it to a file or a pipe")    \
    row(input_closed, usage, "%s: standard input is closed: there is no image to read")                              \
    row(output_into_input, usage, "%s: standard output is this file: the dump would overwrite the image it is made from") \
    row(counting_needs_colour, usage, "%s: colour counting needs a colour image")                                      \
    row(reduction_needs_colour, usage, "%s: colour reduction needs a colour or grey image")                            \
    /* Files and the system. */                                                                                      \
    row(cannot_open, io, "%s: %s")                                                                                     \
    row(read_error, io, "%s: read error: %s")                                                                          \
    row(dump_write_error, io, "error writing the dump: %s")                                                            \
    row(output_write_error, io, "error writing to standard output: %s")                                                \
    row(out_of_memory, memory, "out of memory")                                                                        \
    row(file_out_of_memory, memory, "%s: out of memory")                                                              \
    row(memory_needed, memory, "out of memory: %s %llu bytes")                                                         \
    row(file_memory_needed, memory, "%s: out of memory: %s %llu bytes")                                                \
    /* PBM, PGM and PPM headers. */                                                                                  \
    row(empty_input, truncated, "%s: empty input: expected a PBM, PGM, PPM or PAM image")                              \
    row(bad_magic, malformed, "%s: bad magic number: not a PBM, PGM, PPM or PAM image")                                \
    row(already_dump, malformed, "%s: this is already an X window dump")                                               \
    row(other_format, malformed, "%s: this is %s, not a PBM, PGM, PPM or PAM image: convert it to one of those first")  \
    row(header_ends, truncated, "%s: header ends before the %s (byte offset %llu)")                                    \
    row(header_not_number, malformed, "%s: %s: expected a number at byte offset %llu, found %s")                       \
    row(header_number_too_large, beyond_limit, "%s: %s at byte offset %llu is too large: the limit is %lu")            \
    row(header_after_number, malformed, "%s: %s: unexpected %s after the number at byte offset %llu")                  \
    row(empty_image, malformed, "%s: %s is 0: a window dump cannot show an empty image")                               \
    row(maxval_range, malformed, "%s: maxval %s is out of range: it must be 1 to %u")                                  \
    /* PAM headers. */                                                                                               \
    row(pam_ends, truncated, "%s: PAM header ends before ENDHDR, on line %u")                                          \
    row(pam_no_line, malformed, "%s: PAM header has no %s line")                                                       \
    row(pam_unexpected, malformed, PM_PAM_LINE "unexpected %s after %s")                                               \
    row(pam_expected_keyword, malformed, PM_PAM_LINE "expected a keyword, found %s")                                   \
    row(pam_unknown_keyword, malformed, PM_PAM_LINE "unknown keyword %s")                                              \
    row(pam_repeated, malformed, PM_PAM_LINE "%s repeated (first given on line %u)")                                   \
    row(pam_not_number, malformed, PM_PAM_LINE "%s: expected a number, found %s")                                      \
    row(pam_empty_image, malformed, PM_PAM_LINE "%s is 0: a window dump cannot show an empty image")                   \
    row(pam_too_large, beyond_limit, PM_PAM_LINE "%s %s is too large: the limit is %u")                                \
    row(pam_maxval_range, malformed, PM_PAM_LINE "MAXVAL %s is out of range: it must be 1 to 65535")                   \
    row(pam_tupltype_empty, malformed, PM_PAM_LINE "TUPLTYPE has no value")                                            \
    row(pam_tupltype_too_long, beyond_limit,                                                                          \
        PM_PAM_LINE "TUPLTYPE is too long: no tuple type this reader knows is longer than %zu characters")            \
    row(pam_depth_ambiguous, malformed,                                                                               \
        PM_PAM_LINE "DEPTH %s without a TUPLTYPE is not understood: a line %s before ENDHDR would make it readable")   \
    row(pam_depth_unknown, malformed,                                                                                 \
        PM_PAM_LINE "DEPTH %s without a TUPLTYPE: only depth 1 (greyscale) and 3 (colour) are understood")            \
    row(pam_depth_mismatch, malformed, PM_PAM_LINE "DEPTH %s does not fit tuple type %s, which has depth %u")          \
    row(pam_tupltype_unsupported, malformed,                                                                          \
        PM_PAM_LINE "tuple type '%s' is not supported: it must be BLACKANDWHITE, GRAYSCALE, RGB or CMYK, "             \
                    "each with or without _ALPHA")                                                                    \
    /* Rasters. */                                                                                                   \
    row(truncated_raster, truncated, "%s: truncated raster: the input ends at byte offset %llu, in row %llu of %u")    \
    row(sample_above_maxval, malformed, "%s: sample %u exceeds maxval %u at row %llu, column %llu")                    \
    row(plain_sample_too_long, malformed, "%s: sample at byte offset %llu exceeds maxval %u (row %llu, column %llu)")   \
    row(plain_unexpected, malformed, "%s: unexpected %s in the raster at byte offset %llu (row %llu, column %llu)")    \
    /* What the dump can hold. */                                                                                    \
    row(too_wide, beyond_limit,                                                                                       \
        "%s: the image is too wide for this dump: a row of %llu pixels takes %llu bytes, more than the "              \
        "32-bit bytes_per_line field holds")                                                                          \
    row(too_wide_direct, beyond_limit, PM_TOO_WIDE_DIRECT "65536 colours")                                            \
    row(too_wide_direct_deeper, beyond_limit, PM_TOO_WIDE_DIRECT "%lu colours: -pseudodepth 16 allows up to 65536")    \
    row(window_name_too_long, beyond_limit, "the window name is too long")                                             \
    /* A regular file written to while it is read. */                                                                \
    row(changed_ends_in_header, changed_file, PM_FILE_CHANGED "it now ends at byte offset %llu, before its raster")    \
    row(changed_ends_in_raster, changed_file, PM_FILE_CHANGED "it now ends at byte offset %llu, in row %llu of %u")     \
    row(changed_sample, changed_file, PM_FILE_CHANGED "sample %u at row %llu, column %llu exceeds maxval %u")          \
    row(changed_size, changed_file, PM_FILE_CHANGED "its size changed from %llu to %llu bytes")                        \
    row(changed_time, changed_file, PM_FILE_CHANGED "its modification time changed")                                  \
    row(changed_status_time, changed_file,                                                                            \
        PM_FILE_CHANGED "its status change time moved, with its modification time as it was: a write whose time was " \
                        "set back")                                                                                   \
    row(changed_colour, changed_file,                                                                                 \
        PM_FILE_CHANGED "the colour at row %llu, column %llu was not there when the colours were counted")            \
    row(changed_colour_count, changed_file, PM_FILE_CHANGED "it has more colours than when they were first counted")

// clang-format on

// The words of each row, by name: pm_text::bad_magic.
namespace pm_text {
#define PM_FAILURE_TEXT(name, kind, words) inline constexpr char name[] = words;
PM_FAILURE_ROWS(PM_FAILURE_TEXT)
#undef PM_FAILURE_TEXT

// Not a failure of its own: what a read error adds once part of the dump is
// on standard output.
inline constexpr char after_written[] = ", after %llu bytes of the dump were written";
// What a usage error's first line adds after what was wrong.
inline constexpr char usage_help[] = "; -help lists every option";
}  // namespace pm_text

struct pm_failure_row {
    const char* text;
    pm_failure kind;
    const char* name;
};

inline constexpr pm_failure_row pm_failure_rows[] = {
#define PM_FAILURE_ROW(name, kind, words) {pm_text::name, pm_failure::kind, #name},
    PM_FAILURE_ROWS(PM_FAILURE_ROW)
#undef PM_FAILURE_ROW
};

// The kind of the row whose words are `text` (one of pm_text's, found by
// address); none for any other text.
constexpr pm_failure pm_failure_kind(const char* text) {
    for (const pm_failure_row& row : pm_failure_rows)
        if (row.text == text) return row.kind;
    return pm_failure::none;
}
