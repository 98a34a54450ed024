/*
 * Serves bytes through one interface from a descriptor or from a block of memory. Sequential reads
 * advance a position, kept by the system for a descriptor and in the object for memory; reads at
 * an offset leave it alone. A failure comes back as an errno value beside a count of 0. The
 * descriptor is owned and closed with its input, while memory is only borrowed and must outlive
 * it.
 */
#include "imagelib/system/pm_input.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "imagelib/system/pm.h"

namespace {

struct fd_input final : pm_input {
    pm_fd owned;

    explicit fd_input(pm_fd fd) : owned(std::move(fd)) {}

    pm_read_result read(std::uint8_t* dest, std::size_t max) override {
        for (;;) {
            ssize_t n = ::read(owned.fd, dest, max);
            if (n >= 0) return {static_cast<std::size_t>(n), 0};
            // A failed wait leaves poll's errno, which the next line reports.
            if (pm_would_block(errno) && pm_wait_ready(owned.fd, POLLIN)) continue;
            if (errno != EINTR) return {0, errno};
        }
    }

    pm_read_result read_at(std::uint64_t offset, std::uint8_t* dest, std::size_t max) override {
        for (;;) {
            ssize_t n = ::pread(owned.fd, dest, max, static_cast<off_t>(offset));
            if (n >= 0) return {static_cast<std::size_t>(n), 0};
            if (errno != EINTR) return {0, errno};
        }
    }

    std::optional<std::uint64_t> size() const override {
        struct stat st;
        if (::fstat(owned.fd, &st) != 0 || st.st_size < 0) return std::nullopt;
        return static_cast<std::uint64_t>(st.st_size);
    }

    pm_input_kind kind() const override {
        struct stat st;
        return ::fstat(owned.fd, &st) == 0 && S_ISREG(st.st_mode) ? pm_input_kind::regular_file : pm_input_kind::stream;
    }

    std::uint64_t position() const override {
        const off_t here = ::lseek(owned.fd, 0, SEEK_CUR);
        // On a pipe lseek returns -1, which becomes 0 here.
        return here > 0 ? static_cast<std::uint64_t>(here) : 0;
    }

    void set_position(std::uint64_t offset) override {
        // A larger offset could turn negative in the signed cast; such a request leaves the
        // position unchanged.
        if (kind() == pm_input_kind::regular_file && offset <= static_cast<std::uint64_t>(INT64_MAX))
            ::lseek(owned.fd, static_cast<off_t>(offset), SEEK_SET);
    }

    int descriptor() const override { return owned.fd; }
};

struct memory_input final : pm_input {
    const std::uint8_t* data;
    std::size_t length;
    // Stays within length, as read adds at most what is left and set_position clamps; so length -
    // pos cannot wrap.
    std::size_t pos = 0;
    pm_input_kind what;

    memory_input(const std::uint8_t* bytes, std::size_t size, pm_input_kind kind)
        : data(bytes), length(size), what(kind) {}

    pm_read_result read(std::uint8_t* dest, std::size_t max) override {
        // With length 10, pos 7 and max 8, n is 3 and pos becomes 10; the next read gives 0, the
        // end.
        const std::size_t n = std::min(length - pos, max);
        if (n > 0) std::memcpy(dest, data + pos, n);
        pos += n;
        return {n, 0};
    }

    pm_read_result read_at(std::uint64_t offset, std::uint8_t* dest, std::size_t max) override {
        // The same error pread gives on a pipe, so callers see memory streams and real ones alike.
        if (what != pm_input_kind::regular_file) return {0, ESPIPE};
        // Must precede the subtraction, which would wrap for an offset past the end.
        if (offset >= length) return {0, 0};
        const std::size_t n = std::min(length - static_cast<std::size_t>(offset), max);
        std::memcpy(dest, data + offset, n);
        return {n, 0};
    }

    std::optional<std::uint64_t> size() const override {
        if (what != pm_input_kind::regular_file) return std::nullopt;
        return length;
    }
    pm_input_kind kind() const override { return what; }
    std::uint64_t position() const override { return what == pm_input_kind::regular_file ? pos : 0; }
    void set_position(std::uint64_t offset) override {
        if (what == pm_input_kind::regular_file)
            pos = static_cast<std::size_t>(std::min<std::uint64_t>(offset, length));
    }
};

}  // namespace

std::unique_ptr<pm_input> pm_input_fd(pm_fd fd) { return std::make_unique<fd_input>(std::move(fd)); }

std::unique_ptr<pm_input> pm_input_memory(const std::uint8_t* data, std::size_t size, pm_input_kind kind) {
    return std::make_unique<memory_input>(data, size, kind);
}
