// Builds without the x86 kernels: the portable loops only.
#include "imagelib/system/pm_cpu.h"

pm_cpu_level pm_cpu_available() { return pm_cpu_level::none; }
