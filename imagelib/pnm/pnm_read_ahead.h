// Plain text read on a second thread while the first parses it: the reads
// (the kernel's copy from the page cache, a third to a half of a plain run)
// overlap the parse of the bytes read before them.
//
// The reads are the ones a single thread makes, a buffer at a time in file
// order, into a ring of buffers in a block of the read-ahead's own, which the
// input parses from in place of its buffer; the parser takes them in order
// and meets a read's failure, or the input's end, exactly where one thread
// would. Either side may make the next read: where no thread can start, the
// parser makes them all. Only regular files are read ahead, which never make
// a read wait, so reading past the raster cannot block; what was read past it
// is handed back to the input when the raster is done, and a read that
// failed past it fails again for the input's next read. Nothing else in the
// reader knows of it: the plain reader's parse takes its buffers through
// pnm_chunks, and the rest of the input is as one thread leaves it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>

#include "imagelib/pnm/pnm_input.h"
#include "imagelib/system/pm_mem.h"
#include "imagelib/system/pm_threads.h"

// Buffers of the ring, the one being parsed among them.
inline constexpr std::size_t pnm_read_ahead_buffers = 4;

class pnm_read_ahead final : public pnm_buffer_source {
public:
    // For `in`, whose buffer holds the bytes read so far (copied to the
    // ring's first buffer, which `in` then parses from) and whose reads have
    // not met the input's end. Nothing changes, and the read-ahead is not
    // ready, when the system has no room for the ring.
    explicit pnm_read_ahead(pnm_input& in);
    pnm_read_ahead(const pnm_read_ahead&) = delete;
    pnm_read_ahead& operator=(const pnm_read_ahead&) = delete;

    bool ready() const { return data_ != nullptr; }

    // The second thread: reads into free buffers until stopped or the input
    // ends or fails. Never throws.
    void read_on() noexcept;
    // Once `in`'s buffer has been read to its end: the next buffer becomes
    // `in`'s, as pnm_refill would leave it, read here if not yet read.
    // False at the end of the input; a failed read ends the run.
    bool next(pnm_input& in) override;
    // Tells read_on to end.
    void stop() noexcept;
    // After read_on has ended: `in` keeps its unread bytes and receives
    // those read past them, and the end or the failure met after them. `in`
    // keeps the ring's block, its bytes at the start.
    void hand_back(pnm_input& in);

private:
    struct buffer_read {
        std::size_t bytes = 0;
        int error = 0;
        std::exception_ptr failure;  // an exception from the input
    };
    // Makes the next read if no one else is making it and its buffer is
    // free; false if it did not.
    bool read_next() noexcept;
    // Returns once `ready` holds, waiting for the other side's next move.
    template <typename Ready>
    void wait_until(Ready ready) noexcept;
    // Tells the other side that something moved.
    void announce() noexcept;
    std::uint8_t* slot(std::uint64_t index) const;

    pm_input* input_;
    std::size_t capacity_;
    std::uint8_t* data_ = nullptr;  // the ring's block, which `in` holds while it parses
    pm_block parked_;               // `in`'s own block meanwhile
    buffer_read reads_[pnm_read_ahead_buffers];
    std::atomic<std::uint64_t> current_{0};  // the buffer being parsed; those before it are free
    std::atomic<std::uint64_t> filled_{1};   // buffers read so far (the first by the header's reader)
    std::atomic<bool> reading_{false};       // someone is reading buffer `filled_`
    std::atomic<bool> finished_{false};      // the last buffer read met the end or failed
    std::atomic<bool> stopped_{false};
    std::atomic<std::uint32_t> moves_{0};  // counts every move, for waiting on
};

// Whether the rest of `in` pays for a second thread: a regular file, with
// enough left for the thread policy (pm_threads_for) to give two threads.
bool pnm_read_ahead_pays(const pnm_input& in);

// Runs `parse(chunks)` over `in`, reading ahead on a second thread where it
// pays; the input is left as a single thread leaves it.
template <typename Parse>
void pnm_parse_reading_ahead(pnm_input& in, Parse&& parse) {
    pnm_chunks chunks{in};
    if (!pnm_read_ahead_pays(in)) {
        parse(chunks);
        return;
    }
    pnm_read_ahead ahead(in);
    if (!ahead.ready()) {
        parse(chunks);
        return;
    }
    chunks.source = &ahead;
    pm_run_pair_in_order([&ahead]() noexcept { ahead.read_on(); },
                         [&] {
                             struct stop_at_end {
                                 pnm_read_ahead& ahead;
                                 ~stop_at_end() { ahead.stop(); }
                             } stop{ahead};
                             parse(chunks);
                         });
    ahead.hand_back(in);
}
