// Texts the library prints for -help and -version.
#pragma once

extern const char* const pm_help_text;
extern const char* const pm_version_text;
