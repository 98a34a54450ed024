// The whole program short of `main`: runs the conversion and turns its outcome
// into the exit status and at most one line on standard error. Shared by the
// program and by a benchmark build that chooses the library's settings
// (pm_settings.h) before it runs.
#pragma once

// What `main` returns for this argument vector. Called once per process: it
// fills closed standard descriptors and closes the output at the end.
int toxwd_main(int argc, char** argv);
