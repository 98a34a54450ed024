// Big-endian 16- and 32-bit values in memory, most significant byte first:
// every sample, position and header field of the input and the dump goes
// through these, so byte order never comes from the machine.
#pragma once

#include <cstdint>

inline std::uint32_t pm_load_big16(const std::uint8_t* p) { return std::uint32_t{p[0]} << 8 | p[1]; }

inline std::uint32_t pm_load_big32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The low 16 bits of `v`.
inline void pm_store_big16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

inline void pm_store_big32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}
