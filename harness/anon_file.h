// An unnamed regular file for tests and the fuzz target: a descriptor whose
// file vanishes when it is closed. -1 when none can be made.
#pragma once

int anonymous_file();
