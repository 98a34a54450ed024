// Buffered, checked output of the dump: big-endian writers and raw byte spans.
//
// Bytes collect in a fixed buffer and leave in large writes to an output,
// the counterpart of the reader's input (pm_input.h): a descriptor
// (pm_output_fd) or, for tests, bytes collected in memory
// (pm_output_capture). Every write is checked; a failure ends the run with
// "error writing the dump: <reason>".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "imagelib/system/pm_bytes.h"
#include "imagelib/system/pm_mem.h"

struct pm_output {
    virtual ~pm_output() = default;
    // Takes all `n` bytes, or ends the run saying why not.
    virtual void write(const std::uint8_t* data, std::size_t n) = 0;
    // The descriptor behind the output, or -1: for checks on the file itself
    // (is it the input?).
    virtual int descriptor() const { return -1; }
};

// An output to descriptor `fd`, which stays open: the caller owns it.
std::unique_ptr<pm_output> pm_output_fd(int fd);
// An output that appends to `*bytes`, which must outlive it.
std::unique_ptr<pm_output> pm_output_capture(std::vector<std::uint8_t>* bytes);

struct pm_out {
    std::unique_ptr<pm_output> output;
    pm_block buffer;  // pm_out_buffer_size bytes used
    std::size_t used = 0;
    std::uint64_t total = 0;  // bytes handed to pm_out so far
};

// Small enough to stay in the processor's second-level cache between writes.
inline constexpr std::size_t pm_out_buffer_size = std::size_t{256} << 10;

// Buffered output to `output`.
pm_out pm_out_open(std::unique_ptr<pm_output> output);

// Sends the buffered bytes on; ends the run on a write error.
void pm_flush(pm_out& out);

// Room for at least `n` bytes (n <= pm_out_buffer_size) at the end of the
// buffer; pm_commit then records how many of them were filled.
inline std::uint8_t* pm_space(pm_out& out, std::size_t n) {
    if (pm_out_buffer_size - out.used < n) pm_flush(out);
    return out.buffer.data + out.used;
}
inline void pm_commit(pm_out& out, std::size_t n) {
    out.used += n;
    out.total += n;
}

void pm_writebytes(pm_out& out, const void* data, std::size_t n);

inline void pm_writebiglong(pm_out& out, std::uint32_t v) {
    pm_store_big32(pm_space(out, 4), v);
    pm_commit(out, 4);
}

inline void pm_writebigshort(pm_out& out, std::uint32_t v) {
    pm_store_big16(pm_space(out, 2), v);
    pm_commit(out, 2);
}
