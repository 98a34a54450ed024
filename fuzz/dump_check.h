// Structural checks of a finished dump, independent of the writers: what any
// reader may rely on. Used by the fuzz target on every successful run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct dump_request {
    int depth = 8;          // the pseudo depth the run was given
    bool direct = false;    // -directcolor was given
    bool indexed = false;   // -indexed was given
};

// An empty string when `dump` is a well-formed dump for `request`; otherwise
// what is wrong with it.
std::string dump_check(const std::vector<std::uint8_t>& dump, const dump_request& request);
