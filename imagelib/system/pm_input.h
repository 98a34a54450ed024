// Where the reader's bytes come from: a small input interface, implemented
// here over a descriptor (pm_input_fd) and over bytes in memory
// (pm_input_memory); the tests and the fuzz target add one that injects
// faults (harness/input_fault.h).
//
// Readers call it once per block (tens to hundreds of KiB), never per byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "imagelib/system/pm_fd.h"

// What the input is: a regular file can be read again at any offset and has
// a size; anything else is read once, in order.
enum class pm_input_kind : std::uint8_t { regular_file, stream };

// Bytes read, or the errno of a failed read (bytes is then 0).
struct pm_read_result {
    std::size_t bytes = 0;
    int error = 0;
};

struct pm_input {
    virtual ~pm_input() = default;
    // Up to `max` bytes from the current position on, which moves past them.
    // 0 bytes at the end of the input. Interruptions are retried and a
    // non-blocking stream is waited for.
    virtual pm_read_result read(std::uint8_t* dest, std::size_t max) = 0;
    // Up to `max` bytes at file offset `offset` (regular files only); the
    // position does not move. 0 bytes at or past the end of the file.
    virtual pm_read_result read_at(std::uint64_t offset, std::uint8_t* dest, std::size_t max) = 0;
    // The file's size as it is now; none when it cannot be known.
    virtual std::optional<std::uint64_t> size() const = 0;
    virtual pm_input_kind kind() const = 0;
    // The file offset of the current position: where the next read starts.
    virtual std::uint64_t position() const = 0;
    // Moves the current position of a regular file to `offset`, where a
    // later reader of the same open file (a shell's standard input shared by
    // several commands) starts. Nothing for other inputs.
    virtual void set_position(std::uint64_t) {}
    // The descriptor behind the input, or -1: for checks on the file itself
    // (is standard output the same file?).
    virtual int descriptor() const { return -1; }
};

// An input over descriptor `fd`, which it owns. Its kind and size come from
// fstat, asked again at each call.
std::unique_ptr<pm_input> pm_input_fd(pm_fd fd);

// An input over `size` bytes at `data`, which must outlive it. As a stream it
// reads like a pipe; as a regular file it also reads at offsets and has a size,
// like a file holding those bytes.
std::unique_ptr<pm_input> pm_input_memory(const std::uint8_t* data, std::size_t size,
                                          pm_input_kind kind = pm_input_kind::stream);
