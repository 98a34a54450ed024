/*
 * Collects small writes in one block and passes them to an output when the block is full; spans of
 * at least the buffer's size go straight through. Nothing is flushed when a pm_out is destroyed,
 * so the last call must be pm_flush, or the buffered tail is lost.
 */
#include "imagelib/system/pm_out.h"

#include <cstring>

#include "imagelib/system/pm.h"

namespace {

struct fd_output final : pm_output {
    int fd;
    explicit fd_output(int to) : fd(to) {}
    void write(const std::uint8_t* data, std::size_t n) override {
        if (int e = pm_write_all(fd, data, n)) pm_fail(pm_text::dump_write_error, std::strerror(e));
    }
    int descriptor() const override { return fd; }
};

struct capture_output final : pm_output {
    std::vector<std::uint8_t>* bytes;
    explicit capture_output(std::vector<std::uint8_t>* to) : bytes(to) {}
    void write(const std::uint8_t* data, std::size_t n) override { bytes->insert(bytes->end(), data, data + n); }
};

}  // namespace

std::unique_ptr<pm_output> pm_output_fd(int fd) { return std::make_unique<fd_output>(fd); }

std::unique_ptr<pm_output> pm_output_capture(std::vector<std::uint8_t>* bytes) {
    return std::make_unique<capture_output>(bytes);
}

pm_out pm_out_open(std::unique_ptr<pm_output> output) {
    pm_out out;
    out.output = std::move(output);
    if (!pm_block_dense(out.buffer, pm_out_buffer_size)) pm_fail_memory();
    return out;
}

void pm_flush(pm_out& out) {
    std::size_t n = out.used;
    // Emptied before the write, so that a write left by an exception cannot send the same bytes
    // twice.
    out.used = 0;
    if (n != 0) out.output->write(out.buffer.data, n);
}

void pm_writebytes(pm_out& out, const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    if (n >= pm_out_buffer_size) {
        // A large block goes out as it is, without a copy through the buffer.
        pm_flush(out);
        // The flush comes first to keep the bytes in order.
        out.output->write(p, n);
        out.total += n;
        return;
    }
    // With 262,100 of 262,144 bytes used, 100 more go in as 44, a flush, then 56. A buffer filled
    // exactly waits for the next byte.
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
