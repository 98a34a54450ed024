// Buffered byte input over a pm_file, shared by the header and the plain
// raster parsers. It knows the byte offset of every byte it hands out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imagelib/system/pm.h"
#include "imagelib/system/pm_mem.h"

// Bytes asked of the file at a time; tiny in a TOXWD_SMALL_BUFFERS build so
// that small inputs cross refills (anywhere in a header or a plain raster).
#if defined(TOXWD_SMALL_BUFFERS)
inline constexpr std::size_t pnm_input_buffer_size = 150;
#else
inline constexpr std::size_t pnm_input_buffer_size = std::size_t{128} << 10;
#endif
static_assert(pnm_input_buffer_size > 0, "the input reads something");

struct pnm_input {
    pm_file* file = nullptr;
    pm_block buffer;                               // at least `capacity` bytes
    std::size_t capacity = pnm_input_buffer_size;  // bytes of the buffer that refills fill
    std::size_t pos = 0;
    std::size_t end = 0;
    std::uint64_t buffer_offset = 0;  // input offset of buffer[0]
    std::uint64_t start_offset = 0;   // file position where reading began
    bool at_eof = false;
};

pnm_input pnm_input_open(pm_file& file);

// Reads more bytes into the buffer, keeping unread ones; false at end of input.
bool pnm_refill(pnm_input& in);

// Up to `max` bytes straight from the file, bypassing the buffer (which must
// be empty). Returns 0 at end of input. Ends the run on a read error.
std::size_t pnm_read_direct(pnm_input& in, std::uint8_t* dest, std::size_t max);

// What stands in for pnm_refill while a raster is parsed: a reader of the
// input's next buffers that leaves `in` as pnm_refill would.
struct pnm_buffer_source {
    // Called, as pnm_refill, once `in`'s buffer has been read to its end.
    virtual bool next(pnm_input& in) = 0;

protected:
    ~pnm_buffer_source() = default;
};

// Where a parser's next buffer comes from: the input's own reads, or a
// source standing in for them.
struct pnm_chunks {
    pnm_input& in;
    pnm_buffer_source* source = nullptr;
    bool next() { return source != nullptr ? source->next(in) : pnm_refill(in); }
};

inline int pnm_getc(pnm_input& in) {
    if (in.pos == in.end && !pnm_refill(in)) return -1;
    return in.buffer.data[in.pos++];
}
inline int pnm_peekc(pnm_input& in) {
    if (in.pos == in.end && !pnm_refill(in)) return -1;
    return in.buffer.data[in.pos];
}

// Offset, counted from where reading began, of the next byte to be read.
inline std::uint64_t pnm_offset(const pnm_input& in) { return in.buffer_offset + in.pos; }

inline bool pnm_is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
