// Entry point.
#include "driver/entry.h"

int main(int argc, char** argv) { return toxwd_main(argc, argv); }
