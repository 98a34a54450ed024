#include "harness/input_fault.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

struct fault_input final : pm_input {
    pm_fault_file& file;
    std::uint64_t pos = 0;
    std::uint64_t pass_start = 0;  // where the current pass at offsets first read
    bool read_at_offsets = false;
    mutable std::mutex lock;

    explicit fault_input(pm_fault_file& f) : file(f) {}

    // Strikes the first pending fault of `pass` that this read reaches;
    // returns its error, if any. Otherwise shortens `max` so the read stops
    // before the next pending fault of the pass. A read reaches a fault at
    // its own offset, and, when it begins the pass (`begins`), every fault
    // before it.
    int strike(int pass, std::uint64_t at, bool begins, std::size_t& max) {
        for (pm_fault& f : file.faults) {
            if (f.struck || f.pass != pass) continue;
            if (f.offset == at || (begins && f.offset < at)) {
                f.struck = true;
                if (f.error != 0) return f.error;
                if (f.change) f.change(file.bytes);
            } else if (f.offset - at < max) {
                max = static_cast<std::size_t>(f.offset - at);
            }
        }
        return 0;
    }

    pm_read_result copy(std::uint64_t at, std::uint8_t* dest, std::size_t max) const {
        if (at >= file.bytes.size()) return {0, 0};
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(file.bytes.size() - at, max));
        std::memcpy(dest, file.bytes.data() + at, n);
        return {n, 0};
    }

    pm_read_result read(std::uint8_t* dest, std::size_t max) override {
        std::lock_guard<std::mutex> hold(lock);
        if (int e = strike(pm_fault_reading, pos, true, max)) return {0, e};
        pm_read_result r = copy(pos, dest, max);
        pos += r.bytes;
        return r;
    }

    pm_read_result read_at(std::uint64_t offset, std::uint8_t* dest, std::size_t max) override {
        std::lock_guard<std::mutex> hold(lock);
        if (file.kind != pm_input_kind::regular_file) return {0, ESPIPE};
        const bool begins = !read_at_offsets || offset <= pass_start;
        if (begins) {
            ++file.passes;
            pass_start = offset;
        }
        read_at_offsets = true;
        if (int e = strike(file.passes - 1, offset, begins, max)) return {0, e};
        return copy(offset, dest, max);
    }

    std::optional<std::uint64_t> size() const override {
        std::lock_guard<std::mutex> hold(lock);
        if (file.kind != pm_input_kind::regular_file) return std::nullopt;
        return file.bytes.size();
    }
    pm_input_kind kind() const override { return file.kind; }
    std::uint64_t position() const override {
        std::lock_guard<std::mutex> hold(lock);
        return file.kind == pm_input_kind::regular_file ? pos : 0;
    }
};

}  // namespace

std::unique_ptr<pm_input> pm_input_fault(pm_fault_file& file) { return std::make_unique<fault_input>(file); }
