// The colour tables: the direct table, and the hash with its key, drawn once a run.
#include "imagelib/colors/ppm_colors_internal.h"

#include <chrono>
#include <fcntl.h>
#include <unistd.h>

#include "imagelib/system/pm.h"

namespace {

// 256 bits from the system. getentropy where the C library has it, else
// /dev/urandom, else whatever varies between runs (time, process, address),
// which still differs from run to run though a patient local user could guess it.
void system_entropy(std::uint64_t entropy[4]) {
#if defined(__GLIBC__) || defined(__APPLE__) || defined(__OpenBSD__) || defined(__FreeBSD__)
    if (::getentropy(entropy, 4 * sizeof entropy[0]) == 0) return;
#endif
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = ::read(fd, entropy, 4 * sizeof entropy[0]);
        ::close(fd);
        if (n == static_cast<ssize_t>(4 * sizeof entropy[0])) return;
    }
    entropy[0] = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    entropy[1] = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    entropy[2] = static_cast<std::uint64_t>(::getpid());
    entropy[3] = reinterpret_cast<std::uintptr_t>(&entropy);
}

std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Two generators started from different halves of the entropy, XORed: the
// key depends on all 256 bits.
ppm_hash_key draw_key() {
    std::uint64_t entropy[4] = {};
    system_entropy(entropy);
    std::uint64_t a = entropy[0] ^ entropy[2];
    std::uint64_t b = entropy[1] ^ entropy[3];
    ppm_hash_key key;
    key.mask = splitmix64(a) ^ splitmix64(b);
    key.multiplier = (splitmix64(a) ^ splitmix64(b)) | 1u;
    return key;
}

}  // namespace

bool ppm_make_direct(ppm_colour_table& table) { return pm_block_sparse(table.direct, ppm_direct_bytes); }

ppm_colour_table ppm_make_hash(std::uint64_t entries, std::uint64_t tail) {
    ppm_colour_table table;
    int bits = 4;
    while ((std::uint64_t{1} << bits) < 2 * entries) ++bits;
    const std::uint64_t slots = std::uint64_t{1} << bits;
    const std::uint64_t bytes = slots * (sizeof(std::uint64_t) + sizeof(std::uint32_t)) + tail;
    if (bits > 40 || bytes > SIZE_MAX || !pm_block_resize(table.slots, static_cast<std::size_t>(bytes)))
        pm_fail_memory(nullptr, "a colour table needs", bytes);
    table.mask = slots - 1;
    table.shift = 64 - bits;
    table.hash = ppm_hash_key_for_run();
    return table;
}

void ppm_hash_insert(ppm_colour_table& table, std::uint64_t key, std::uint64_t slot, std::uint32_t position) {
    std::uint64_t* words = ppm_hash_words(table);
    while (words[slot] != 0) slot = (slot + 1) & table.mask;
    words[slot] = key | ppm_hash_occupied;
    ppm_hash_positions(table)[slot] = position;
}

ppm_hash_key ppm_hash_key_for_run() {
    static const ppm_hash_key key = draw_key();
    return key;
}
