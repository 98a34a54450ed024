// Buffered, checked output of the dump: big-endian writers and raw byte spans.
//
// Bytes collect in a fixed buffer and leave in large writes. Every write is
// checked; a failure ends the run with "error writing the dump: <reason>".
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "imagelib/system/pm_mem.h"

struct pm_out {
    int fd = -1;                                // destination, when capture is null
    std::vector<std::uint8_t>* capture = nullptr;  // in-process destination
    pm_block buffer;                            // pm_out_buffer_size bytes used
    std::size_t used = 0;
    std::uint64_t total = 0;                    // bytes handed to pm_out so far
};

// Small enough to stay in the processor's second-level cache between writes.
inline constexpr std::size_t pm_out_buffer_size = std::size_t{256} << 10;

pm_out pm_out_fd(int fd);
pm_out pm_out_memory(std::vector<std::uint8_t>* capture);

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
    std::uint8_t* p = pm_space(out, 4);
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
    pm_commit(out, 4);
}

inline void pm_writebigshort(pm_out& out, std::uint32_t v) {
    std::uint8_t* p = pm_space(out, 2);
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
    pm_commit(out, 2);
}

inline void pm_putc(pm_out& out, std::uint8_t c) {
    *pm_space(out, 1) = c;
    pm_commit(out, 1);
}
