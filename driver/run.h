// The conversion from the command line to the finished dump.
#pragma once

#include "imagelib/system/pm.h"
#include "imagelib/system/pm_out.h"

// Runs the whole conversion for an argument vector, writing the dump to
// `out`. Returns 0 after a complete dump; every failure throws pm_stop.
// `standard_input`, when given, stands in for standard input (in-process
// callers such as the fuzz target); the run takes it over (it is left empty)
// and closes it. `standard_input_closed`: the program found descriptor 0
// closed (it now reads /dev/null), so reading standard input is refused.
int toxwd_run(int argc, char** argv, pm_out& out, pm_file* standard_input = nullptr,
              bool standard_input_closed = false);
