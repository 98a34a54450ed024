// Runs the conversion inside the test process, as the binary would, but
// without starting a process: for sweeps over thousands of inputs.
#pragma once

#include <string>
#include <vector>

#include "support.h"

// `input` arrives as standard input: a stream (feed::pipe) or a regular
// file (feed::file). The result is what the process would show: its exit
// status, standard output, and standard error (messages and the failure line).
run_result run_inprocess(const std::vector<std::string>& args, const std::string& input, feed how);
