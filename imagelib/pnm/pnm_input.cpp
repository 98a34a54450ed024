/*
 * Refills one fixed-size buffer from the file, sliding unread bytes to its front and advancing
 * buffer_offset by the bytes discarded, so that pnm_offset stays right.
 */
#include "imagelib/pnm/pnm_input.h"

#include <cerrno>
#include <cstring>

namespace {

std::size_t read_some(pnm_input& in, std::uint8_t* dest, std::size_t max) {
    const pm_read_result r = in.file->input->read(dest, max);
    if (r.error != 0) pm_fail_read(in.file->name, r.error);
    return r.bytes;
}

}  // namespace

pnm_input pnm_input_open(pm_file& file) {
    pnm_input in;
    in.file = &file;
    if (!pm_block_dense(in.buffer, pnm_input_buffer_size)) pm_fail_memory();
    in.start_offset = file.input->position();
    return in;
}

bool pnm_refill(pnm_input& in) {
    if (in.at_eof) return in.pos < in.end;
    if (in.pos > 0) {
        std::memmove(in.buffer.data, in.buffer.data + in.pos, in.end - in.pos);
        in.buffer_offset += in.pos;
        in.end -= in.pos;
        in.pos = 0;
    }
    // A buffer full of unread bytes has no room: a read of 0 bytes would be taken for the end of
    // input.
    if (in.end == in.capacity) return true;
    std::size_t n = read_some(in, in.buffer.data + in.end, in.capacity - in.end);
    if (n == 0) in.at_eof = true;
    in.end += n;
    return in.pos < in.end;
}

std::size_t pnm_read_direct(pnm_input& in, std::uint8_t* dest, std::size_t max) {
    // Counts the buffered bytes as passed before adding those read directly.
    in.buffer_offset += in.end;
    in.pos = in.end = 0;
    std::size_t n = read_some(in, dest, max);
    in.buffer_offset += n;
    return n;
}
