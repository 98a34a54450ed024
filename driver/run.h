// The conversion from the command line to the finished dump.
#pragma once

#include "imagelib/system/pm.h"
#include "imagelib/system/pm_out.h"

// Runs the whole conversion for an argument vector, writing the dump to
// `out`. Returns 0 after a complete dump; every failure throws pm_stop.
// `standard_input`, when given, stands in for standard input (in-process
// callers such as the fuzz target); the run takes it over (it is left empty)
// and closes it.
int toxwd_run(int argc, char** argv, pm_out& out, pm_file* standard_input = nullptr);
