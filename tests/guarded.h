// Buffers whose last byte is the last of a mapping, followed by a page with no
// access: a kernel that reads or writes even one byte past the end faults, in
// any build, where past the end of an ordinary allocation it might touch
// memory that happens to be there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

class guarded_buffer {
public:
    explicit guarded_buffer(std::size_t size) : size_(size) {
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t pages = (size + page - 1) / page;
        mapped_ = (pages + 1) * page;
        void* p = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::runtime_error("guarded_buffer: no room for " + std::to_string(size));
        base_ = static_cast<std::uint8_t*>(p);
        if (::mprotect(base_ + pages * page, page, PROT_NONE) != 0) {
            ::munmap(base_, mapped_);
            throw std::runtime_error("guarded_buffer: the guard page cannot be protected");
        }
        data_ = base_ + pages * page - size;
    }
    // The bytes of `contents`, ending at the guard.
    explicit guarded_buffer(const std::string& contents) : guarded_buffer(contents.size()) {
        if (!contents.empty()) std::memcpy(data_, contents.data(), contents.size());
    }
    ~guarded_buffer() { ::munmap(base_, mapped_); }
    guarded_buffer(const guarded_buffer&) = delete;
    guarded_buffer& operator=(const guarded_buffer&) = delete;

    std::uint8_t* data() { return data_; }
    const std::uint8_t* begin() const { return data_; }
    const std::uint8_t* end() const { return data_ + size_; }
    std::size_t size() const { return size_; }

private:
    std::uint8_t* base_ = nullptr;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mapped_ = 0;
};
