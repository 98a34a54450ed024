#include "imagelib/system/pm_out.h"

#include <cstring>
#include <new>

#include "imagelib/system/pm.h"

namespace {

pm_out make(int fd, std::vector<std::uint8_t>* capture) {
    pm_out out;
    out.fd = fd;
    out.capture = capture;
    if (!pm_block_resize(out.buffer, pm_huge_page_size)) throw std::bad_alloc();
    return out;
}

// Writes `n` bytes straight to the descriptor, or ends the run saying why not.
void write_or_fail(const pm_out& out, const void* data, std::size_t n) {
    if (int e = pm_write_all(out.fd, data, n)) pm_fail(pm_text::dump_write_error, std::strerror(e));
}

}  // namespace

pm_out pm_out_fd(int fd) { return make(fd, nullptr); }
pm_out pm_out_memory(std::vector<std::uint8_t>* capture) { return make(-1, capture); }

void pm_flush(pm_out& out) {
    std::size_t n = out.used;
    out.used = 0;
    if (n == 0) return;
    if (out.capture != nullptr) {
        out.capture->insert(out.capture->end(), out.buffer.data, out.buffer.data + n);
        return;
    }
    write_or_fail(out, out.buffer.data, n);
}

void pm_writebytes(pm_out& out, const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    if (n >= pm_out_buffer_size && out.capture == nullptr) {
        // A large block goes out as it is, without a copy through the buffer.
        pm_flush(out);
        write_or_fail(out, p, n);
        out.total += n;
        return;
    }
    while (n > 0) {
        std::size_t room = pm_out_buffer_size - out.used;
        if (room == 0) {
            pm_flush(out);
            room = pm_out_buffer_size;
        }
        std::size_t k = n < room ? n : room;
        std::memcpy(out.buffer.data + out.used, p, k);
        pm_commit(out, k);
        p += k;
        n -= k;
    }
}
