// An input for tests and fuzzing: bytes in memory, read as a regular file or
// a stream, that change, end early or fail to read at a chosen place.
//
// Reading in order from the start is the `pm_fault_reading` pass. A raster
// kept in its file is read again at offsets, pass after pass: the first read
// at an offset begins pass 0, and every read at or before the offset where
// the current pass began begins the next (a pass walks the file forwards
// from its start, in one part or in parts that begin later, one a thread).
//
// A fault strikes once, when its pass reads at its offset, or as the pass
// begins when the offset lies before the pass's start; a read that would run
// over the offset stops short of it, so the fault falls exactly there, inside
// the pass, whichever part of it reads there. Offset 0 strikes as the pass
// begins.
//
//   pm_fault_file file;
//   file.bytes = ...;                         // "P5 4 3 200\n..."
//   file.faults.push_back({1, 13, {}, EIO});  // pass 1 fails at byte 13
//   pm_file in = pm_openr_input(pm_input_fault(file), "img");
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "imagelib/system/pm_input.h"

inline constexpr int pm_fault_reading = -1;

struct pm_fault {
    int pass = 0;              // pm_fault_reading, or a pass at offsets from 0
    std::uint64_t offset = 0;  // file offset where it strikes
    // Changes the file's bytes (may shorten or extend them) when it strikes...
    std::function<void(std::vector<std::uint8_t>& bytes)> change;
    int error = 0;        // ...or, when not 0, fails that read with this errno
    bool struck = false;  // set when it has struck
};

struct pm_fault_file {
    std::vector<std::uint8_t> bytes;
    pm_input_kind kind = pm_input_kind::regular_file;
    std::vector<pm_fault> faults;
    int passes = 0;  // passes at offsets begun so far
};

// An input over `file`, which must outlive it and may be inspected after the
// read (what struck, how many passes).
std::unique_ptr<pm_input> pm_input_fault(pm_fault_file& file);
