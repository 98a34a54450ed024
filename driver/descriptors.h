// The standard descriptors as the program finds them: closed ones, and ones
// that lead back into the file being read.
#pragma once

#include "imagelib/system/pm.h"

// Which of descriptors 0, 1 and 2 were closed when the program started.
struct closed_standard_descriptors {
    bool input = false;
    bool output = false;
    bool error = false;
    // When /dev/null could not be opened in place of a closed one: that
    // descriptor, and the reason (errno); -1 and 0 otherwise.
    int unfilled = -1;
    int unfilled_errno = 0;
};

// Opens /dev/null on each of descriptors 0 to 2 that is closed, so that no
// file the run opens lands on one of them and is taken for a standard
// stream; says which were closed. Call it before anything else; the run
// must not go on when one could not be filled.
closed_standard_descriptors toxwd_fill_standard_descriptors();

// Ends the run, before anything is read or written, when standard output
// (`out_fd`, unless it is negative) or standard error is open for writing on
// the regular file `input` reads: the dump or the messages would overwrite
// the image while it is read.
void toxwd_refuse_output_into_input(int out_fd, const pm_file& input);

// True when standard error is open for writing on a regular file that the
// run reads or may read: one named by any of the `argc` arguments, or
// standard input. A line written there would land in the image, so the
// program then ends without one, whenever it ends, usage errors and
// start-up failures included.
bool toxwd_error_leads_into_input(int argc, char* const* argv);
