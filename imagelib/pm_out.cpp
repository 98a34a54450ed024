/*
 * Gathers output bytes in a buffer and passes them on in larger pieces to a file descriptor, to a
 * vector the caller supplies, or to nowhere. pm_writebytes fills the buffer and calls pm_flush
 * when no room is left; pm_flush empties it to the place chosen at creation.
 */
#include "imagelib/pm_out.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <poll.h>
#include <unistd.h>

#include "imagelib/pm.h"

namespace {

pm_out make(int fd, std::vector<std::uint8_t>* capture, bool discard) {
    pm_out out;
    out.fd = fd;
    out.capture = capture;
    out.discard = discard;
    if (!pm_block_resize(out.buffer, pm_huge_page_size)) throw std::bad_alloc();
    return out;
}

}  // namespace

pm_out pm_out_fd(int fd) { return make(fd, nullptr, false); }
pm_out pm_out_memory(std::vector<std::uint8_t>* capture) { return make(-1, capture, false); }
pm_out pm_out_discard() { return make(-1, nullptr, true); }

void pm_flush(pm_out& out) {
    std::size_t n = out.used;
    // Cleared before the write, so the buffer already counts as empty if pm_error throws.
    out.used = 0;
    if (n == 0 || out.discard) return;
    if (out.capture != nullptr) {
        out.capture->insert(out.capture->end(), out.buffer.data, out.buffer.data + n);
        return;
    }
    const std::uint8_t* p = out.buffer.data;
    while (n > 0) {
        ssize_t w = ::write(out.fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        // A failed wait falls through to the report below, which then shows the errno
        // pm_wait_ready left.
        if (w < 0 && pm_would_block(errno) && pm_wait_ready(out.fd, POLLOUT)) continue;
        // A write of 0 bytes sets no errno, so it is reported as EIO.
        if (w <= 0) pm_error("error writing the dump: %s", std::strerror(w < 0 ? errno : EIO));
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

void pm_writebytes(pm_out& out, const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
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
