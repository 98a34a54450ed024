// Descriptors: owning one, and writing to one that may be non-blocking.
#pragma once

#include <cerrno>
#include <cstddef>

// Owns a descriptor and closes it when it goes away.
struct pm_fd {
    int fd = -1;

    pm_fd() = default;
    explicit pm_fd(int owned) : fd(owned) {}
    pm_fd(const pm_fd&) = delete;
    pm_fd& operator=(const pm_fd&) = delete;
    pm_fd(pm_fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
    pm_fd& operator=(pm_fd&& other) noexcept;
    ~pm_fd();
};

// Writes all `n` bytes to descriptor `fd`, retrying after interruptions and
// short writes, and waiting when a non-blocking descriptor is not ready.
// Returns 0, or the errno of the failure (EIO when the descriptor takes
// nothing).
int pm_write_all(int fd, const void* data, std::size_t n);

// After read or write said EAGAIN (a descriptor that another process left
// non-blocking, such as a shared pipe): waits until `fd` is ready for
// `events` (POLLIN or POLLOUT). False when it cannot wait; errno then tells why.
bool pm_wait_ready(int fd, short events);
// True for the errno of a non-blocking descriptor that is not ready.
inline bool pm_would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }
