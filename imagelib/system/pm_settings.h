// The library's switches in one record: by default the fastest way the
// processor allows. Tests change them to run every way over the same input
// and compare, and the benchmarks time each speed mechanism on and off. None
// of them changes a byte of output or a message, but for `diffusion_bands`,
// which changes the dithered colours of large pictures.
#pragma once

#include <cstdint>

#include "imagelib/system/pm_cpu.h"

// Two threads, or one on a single processor.
unsigned pm_threads_available();

struct pm_settings {
    // The processor level whose records of kernels each pass takes (each
    // part's ..._kernels_for); never above what the processor has.
    pm_cpu_level cpu = pm_cpu_available();
    // The plain reader's block steps. Off, it reads byte by byte: the
    // reference the block steps are tested against.
    bool plain_blocks = true;
    // How many threads a job may use (pm_threads.h), and the bytes each must
    // get at least: starting a thread costs tens of microseconds, which a
    // small image never earns back.
    unsigned max_threads = pm_threads_available();
    std::uint64_t min_bytes_each = std::uint64_t{4} << 20;
    // Blocks mapped afresh from here on (pm_mem.h) end at a page no access
    // may touch, so that a kernel writing or reading past a block of whole
    // pages, such as a held raster of whole pages, faults at its first byte
    // out of bounds, where it might otherwise touch a neighbour unseen.
    bool guard_pages = false;
    // A new thread starts on another processor than its creator's
    // (pm_threads.cpp): queued behind its creator, it could wait
    // milliseconds for the scheduler to move it.
    bool thread_placement = true;
    // The plain reader reads a regular file ahead on a second thread while
    // it parses, so that the reads' copies overlap the parse; only where the
    // file is large enough for two threads (pnm_read_ahead.cpp).
    bool read_ahead = true;
    // The reducer counts the colours of a large 8-bit raster as two halves
    // on two threads: the count is a whole pass over the raster before the
    // palette can be chosen.
    bool histogram_halves = true;
    // Error diffusion over a picture of a million pixels or more runs as two
    // bands, the second started a few rows early so that its errors settle,
    // on two threads where it may: diffusion is the reducer's longest pass.
    // Off, the whole picture is diffused in one pass, which gives other
    // dithered bytes than the bands, on one thread too.
    bool diffusion_bands = true;
    // The most bytes of colour positions recorded beside a raster kept in
    // its file (ppm_colors.h): past 256 MiB a second reading of the file
    // costs less than the memory. Tests set less, to make the rows from the
    // file again on small images.
    std::uint64_t positions_affordable = std::uint64_t{256} << 20;
    // Huge pages (pm_mem.h): mappings and arenas advised to take them, one
    // fault per 2 MiB, and an arena's pages kept when its blocks are given
    // back, to be cleared for the next. Off: ordinary 4 KiB pages, and an
    // arena's pages above its top given back to the system.
    bool huge_pages = true;
    // Dense blocks of up to a huge page taken from the arena in force, on
    // pages a run's earlier stages faulted in. Off: each a mapping of its own.
    bool arena = true;
};

// The settings in force. Kernels are chosen from them once per read or
// plan, never per row.
const pm_settings& pm_settings_in_force();
// Replaces the settings, the processor level lowered to what is available,
// and returns those it replaced.
pm_settings pm_set_settings(const pm_settings& settings);

// Settings in force for one scope, the earlier ones back at its end.
class pm_settings_scope {
public:
    explicit pm_settings_scope(const pm_settings& settings) : saved_(pm_set_settings(settings)) {}
    ~pm_settings_scope() { pm_set_settings(saved_); }
    pm_settings_scope(const pm_settings_scope&) = delete;
    pm_settings_scope& operator=(const pm_settings_scope&) = delete;

private:
    pm_settings saved_;
};
