// Runs the conversion inside the calling process, as the binary would but
// without starting a process: for the sweeps over thousands of inputs and
// for the fuzz target, which share this runner and the check of its outcome.
#pragma once

#include <string>
#include <vector>

#include "harness/dump_check.h"
#include "imagelib/system/pm.h"
#include "harness/input_fault.h"

// What a run of the program shows: exit status, standard output, standard error.
struct run_result {
    int status = -1;
    std::string out;
    std::string err;
    pm_failure kind = pm_failure::none;  // what made the run fail
    bool read_failed = false;            // the system could not read the input
};

// How the input reaches the program's standard input.
enum class feed { file, pipe, none };

// Runs the conversion with `args` (after the program name), `input` arriving
// as standard input: a stream (feed::pipe, feed::none) or a regular file
// (feed::file). `err` holds what the run wrote to standard error (only when
// `capture_stderr`) followed by its failure line.
// With `faults`, the input is read through them (input_fault.h): its bytes
// become `input` and its kind follows `how`, and the caller may look at what
// struck afterwards.
run_result run_inprocess(const std::vector<std::string>& args, const std::string& input, feed how,
                         bool capture_stderr = true, pm_fault_file* faults = nullptr);

// Empty when the run ended as every run must: a dump that passes dump_check
// for `request`, or a clean failure (status 1, one line "toxwd: <what>" on
// standard error, nothing on standard output). Otherwise what is wrong.
std::string run_check(const run_result& r, const dump_request& request);
