/*
 * Passes a descriptor between owners so that the last one closes it, and writes whole buffers
 * despite interruptions and full pipes. The write loop sleeps in poll rather than spinning.
 */
#include "imagelib/system/pm_fd.h"

#include <cstdint>
#include <poll.h>
#include <unistd.h>

pm_fd& pm_fd::operator=(pm_fd&& other) noexcept {
    // Without this test, self-assignment would close the descriptor and leave -1.
    if (this != &other) {
        if (fd >= 0) ::close(fd);
        fd = other.fd;
        other.fd = -1;
    }
    return *this;
}

pm_fd::~pm_fd() {
    if (fd >= 0) ::close(fd);
}

bool pm_wait_ready(int fd, short events) {
    const int saved = errno;
    for (;;) {
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, -1);
        if (n > 0) {
            errno = saved;
            return true;  // ready, or an error condition the retried call reports
        }
        if (n < 0 && errno != EINTR) return false;
    }
}

int pm_write_all(int fd, const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        // If the wait fails, errno is now poll's, and that is what gets returned.
        if (w < 0 && pm_would_block(errno) && pm_wait_ready(fd, POLLOUT)) continue;
        if (w <= 0) return w < 0 ? errno : EIO;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return 0;
}
