// What the program tells about itself: its name, usage line, help and version.
#pragma once

#include "imagelib/system/pm.h"

inline constexpr const char* toxwd_name = "toxwd";
inline constexpr const char* toxwd_licence =
    "Copyright (c) 2026 The toxwd developers. MIT License: free to use, copy, modify and distribute; no warranty.";
inline constexpr const char* toxwd_usage = "[-pseudodepth n] [-directcolor] [pnmfile]";

// The program as the image library is told of it.
const pm_program& toxwd_program();
