// The conversion from the command line to the finished dump.
#pragma once

#include "imagelib/pm_out.h"

// Runs the whole conversion for an argument vector, writing the dump to
// `out`. Returns 0 after a complete dump; every failure throws pm_stop.
int toxwd_run(int argc, char** argv, pm_out& out);

inline constexpr const char* toxwd_usage = "[-pseudodepth n] [-directcolor] [pnmfile]";
