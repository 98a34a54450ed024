#include "imagelib/pnm/pnm_read_ahead.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "imagelib/system/pm_settings.h"

#if defined(TOXWD_HAVE_SSE2)
#include <emmintrin.h>
#endif

namespace {

// Spins before sleeping: a buffer is read or parsed in tens of microseconds,
// and waking a sleeping thread costs about as much. Every 64th spin yields,
// so that on a busy machine the other side may take this processor.
constexpr unsigned spins_before_sleeping = 4096;

inline void spin_pause() {
#if defined(TOXWD_HAVE_SSE2)
    _mm_pause();
#endif
}

// The ring's block: its buffers of `capacity` bytes, and as much again to put
// together what is handed back. False when the system has no room for it.
bool take_ring_block(pm_block& block, std::size_t capacity) {
    return pm_block_dense(block, 2 * pnm_read_ahead_buffers * capacity);
}

// The input after a read made ahead failed past what was parsed: its next
// read meets that failure again, as the read one thread makes there would,
// in input order; everything else is the input's own.
class failed_ahead final : public pm_input {
public:
    failed_ahead(std::unique_ptr<pm_input> input, int error, std::exception_ptr failure)
        : input_(std::move(input)), error_(error), failure_(std::move(failure)) {}
    pm_read_result read(std::uint8_t*, std::size_t) override {
        if (failure_) std::rethrow_exception(failure_);
        return {.bytes = 0, .error = error_};
    }
    pm_read_result read_at(std::uint64_t offset, std::uint8_t* dest, std::size_t max) override {
        return input_->read_at(offset, dest, max);
    }
    std::optional<std::uint64_t> size() const override { return input_->size(); }
    pm_input_kind kind() const override { return input_->kind(); }
    std::uint64_t position() const override { return input_->position(); }
    void set_position(std::uint64_t offset) override { input_->set_position(offset); }
    int descriptor() const override { return input_->descriptor(); }

private:
    std::unique_ptr<pm_input> input_;
    int error_;
    std::exception_ptr failure_;
};

}  // namespace

bool pnm_read_ahead_pays(const pnm_input& in) {
    if (!pm_settings_in_force().read_ahead) return false;
    const pm_input* input = in.file->input.get();
    if (input == nullptr || input->kind() != pm_input_kind::regular_file || in.at_eof) return false;
    if (in.end > in.capacity) return false;
    const std::optional<std::uint64_t> size = input->size();
    const std::uint64_t position = input->position();
    if (!size || *size <= position) return false;
    return pm_threads_for(*size - position + (in.end - in.pos)) >= 2;
}

pnm_read_ahead::pnm_read_ahead(pnm_input& in) : input_(in.file->input.get()), capacity_(in.capacity) {
    pm_block ring;
    if (!take_ring_block(ring, capacity_)) return;
    std::memcpy(ring.data, in.buffer.data, in.end);
    data_ = ring.data;
    parked_ = std::exchange(in.buffer, std::move(ring));
}

std::uint8_t* pnm_read_ahead::slot(std::uint64_t index) const {
    return data_ + static_cast<std::size_t>(index % pnm_read_ahead_buffers) * capacity_;
}

void pnm_read_ahead::announce() noexcept {
    moves_.fetch_add(1, std::memory_order_release);
    moves_.notify_all();
}

template <typename Ready>
void pnm_read_ahead::wait_until(Ready ready) noexcept {
    for (unsigned spins = 0;; ++spins) {
        // Read before the state, so that no move after it goes unseen.
        const std::uint32_t seen = moves_.load(std::memory_order_acquire);
        if (ready()) return;
        if (spins >= spins_before_sleeping)
            moves_.wait(seen, std::memory_order_acquire);
        else if (spins % 64 == 63)
            std::this_thread::yield();
        else
            spin_pause();
    }
}

bool pnm_read_ahead::read_next() noexcept {
    bool idle = false;
    if (!reading_.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) return false;
    const std::uint64_t index = filled_.load(std::memory_order_acquire);
    if (finished_.load(std::memory_order_acquire) ||
        index >= current_.load(std::memory_order_acquire) + pnm_read_ahead_buffers) {
        reading_.store(false, std::memory_order_release);
        announce();
        return false;
    }
    buffer_read& r = reads_[index % pnm_read_ahead_buffers];
    r = buffer_read{};
    try {
        const pm_read_result got = input_->read(slot(index), capacity_);
        r.bytes = got.bytes;
        r.error = got.error;
    } catch (...) {
        r.failure = std::current_exception();
    }
    if (r.failure || r.error != 0 || r.bytes == 0) finished_.store(true, std::memory_order_release);
    filled_.store(index + 1, std::memory_order_release);
    reading_.store(false, std::memory_order_release);
    announce();
    return true;
}

void pnm_read_ahead::read_on() noexcept {
    for (;;) {
        wait_until([this] {
            return stopped_.load(std::memory_order_acquire) || finished_.load(std::memory_order_acquire) ||
                   (!reading_.load(std::memory_order_acquire) &&
                    filled_.load(std::memory_order_acquire) <
                        current_.load(std::memory_order_acquire) + pnm_read_ahead_buffers);
        });
        if (stopped_.load(std::memory_order_acquire) || finished_.load(std::memory_order_acquire)) return;
        read_next();
    }
}

void pnm_read_ahead::stop() noexcept {
    stopped_.store(true, std::memory_order_release);
    announce();
}

bool pnm_read_ahead::next(pnm_input& in) {
    if (in.at_eof) return in.pos < in.end;
    // The input offset where the next buffer's bytes begin.
    const std::uint64_t offset = in.buffer_offset + in.end;
    const std::uint64_t index = current_.load(std::memory_order_relaxed) + 1;
    current_.store(index, std::memory_order_release);
    announce();  // a buffer is free
    // Once the input ended or failed, the buffer that met it is the last:
    // this one or a later one, so the loop ends.
    while (filled_.load(std::memory_order_acquire) <= index) {
        if (!read_next())
            wait_until([this, index] {
                return filled_.load(std::memory_order_acquire) > index || !reading_.load(std::memory_order_acquire);
            });
    }
    const buffer_read& r = reads_[index % pnm_read_ahead_buffers];
    if (r.failure) std::rethrow_exception(r.failure);
    if (r.error != 0) pm_fail_read(in.file->name, r.error);
    // The buffer lies `start` bytes into the block; offsets count from the
    // block's start, so buffer_offset is the buffer's offset less `start`
    // (modulo 2^64, as every offset is this plus a place in the block).
    const std::size_t start = static_cast<std::size_t>(slot(index) - data_);
    in.buffer_offset = offset - start;
    in.pos = start;
    in.end = start + r.bytes;
    if (r.bytes == 0) in.at_eof = true;
    return r.bytes != 0;
}

void pnm_read_ahead::hand_back(pnm_input& in) {
    // Put together after the ring, then moved to the block's start.
    std::uint8_t* gathered = data_ + pnm_read_ahead_buffers * capacity_;
    std::size_t size = in.end - in.pos;
    std::memcpy(gathered, in.buffer.data + in.pos, size);
    const std::uint64_t offset = in.buffer_offset + in.pos;
    const std::uint64_t filled = filled_.load(std::memory_order_acquire);
    if (!in.at_eof) {
        for (std::uint64_t index = current_.load(std::memory_order_acquire) + 1; index < filled; ++index) {
            const buffer_read& r = reads_[index % pnm_read_ahead_buffers];
            if (r.failure || r.error != 0) {
                in.file->input = std::make_unique<failed_ahead>(std::move(in.file->input), r.error, r.failure);
            } else if (r.bytes == 0) {
                in.at_eof = true;
            } else {
                std::memcpy(gathered + size, slot(index), r.bytes);
                size += r.bytes;
            }
        }
    }
    std::memmove(in.buffer.data, gathered, size);
    in.pos = 0;
    in.end = size;
    in.buffer_offset = offset;
    in.capacity = std::max(in.capacity, size);
}
