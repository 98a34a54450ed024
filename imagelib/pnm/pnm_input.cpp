#include "imagelib/pnm/pnm_input.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::size_t read_some(pm_file& file, std::uint8_t* dest, std::size_t max) {
    if (file.fd < 0) {
        std::size_t left = file.mem_size - file.mem_pos;
        std::size_t n = left < max ? left : max;
        if (n > 0) std::memcpy(dest, file.mem + file.mem_pos, n);
        file.mem_pos += n;
        return n;
    }
    for (;;) {
        ssize_t n = ::read(file.fd, dest, max);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (pm_would_block(errno) && pm_wait_ready(file.fd, POLLIN)) continue;
        if (errno != EINTR) pm_error("%s: read error: %s", file.name.c_str(), std::strerror(errno));
    }
}

}  // namespace

pnm_input pnm_input_open(pm_file& file) {
    pnm_input in;
    in.file = &file;
    if (!pm_block_resize(in.buffer, pm_huge_page_size)) pm_error("out of memory");
    if (file.fd >= 0) {
        off_t here = ::lseek(file.fd, 0, SEEK_CUR);
        if (here > 0) in.start_offset = static_cast<std::uint64_t>(here);
    }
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
    if (in.end == in.capacity) return true;
    std::size_t n = read_some(*in.file, in.buffer.data + in.end, in.capacity - in.end);
    if (n == 0) in.at_eof = true;
    in.end += n;
    return in.pos < in.end;
}

void pnm_input_grow(pnm_input& in, std::size_t capacity) {
    if (capacity <= in.capacity) return;
    if (!pm_block_resize(in.buffer, capacity)) pm_error("out of memory");
    in.capacity = capacity;
}

std::uint64_t pnm_input_bytes_left(const pnm_input& in) {
    const std::uint64_t buffered = in.end - in.pos;
    const pm_file& file = *in.file;
    if (file.fd < 0) return buffered + (file.mem_size - file.mem_pos);
    struct stat st;
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return 0;
    const std::uint64_t read_so_far = in.start_offset + in.buffer_offset + in.end;
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    return buffered + (size > read_so_far ? size - read_so_far : 0);
}

std::size_t pnm_read_direct(pnm_input& in, std::uint8_t* dest, std::size_t max) {
    in.buffer_offset += in.end;
    in.pos = in.end = 0;
    std::size_t n = read_some(*in.file, dest, max);
    in.buffer_offset += n;
    return n;
}
