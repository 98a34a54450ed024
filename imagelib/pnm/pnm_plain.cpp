// Plain (text) rasters, tokenised straight from the input buffer into the
// compact held raster. The number state survives buffer refills, so tokens
// may straddle them.
//
// Most of the text goes through fast paths that classify 64 bytes at a time
// and then take every whole token of the block: numbers of up to eight digits
// followed by white space, or P1 digits. Whatever they do not take (a token
// that runs on past the block, a long number, a sample above maxval, a
// character that does not belong, the end of a P1 row, the last bytes of a
// buffer) is left to the byte-by-byte loop, which reports every error. A
// read takes the block steps of its processor level once, from the level's
// record (pnm_plain_kernels.h).
#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <vector>

#include "imagelib/pnm/pnm_internal.h"
#include "imagelib/pnm/pnm_number.h"
#include "imagelib/pnm/pnm_plain_kernels.h"
#include "imagelib/pnm/pnm_read_ahead.h"
#include "imagelib/pnm/pnm_scan.h"
#include "imagelib/pnm/pnm_store.h"
#include "imagelib/system/pm_bytes.h"
#include "imagelib/system/pm_settings.h"

using ull = unsigned long long;

namespace {

[[noreturn]] void fail_character(const pnm_image& img, int c, std::uint64_t offset, std::uint64_t pixel) {
    std::uint64_t w = img.width;
    pm_fail(pm_text::plain_unexpected, img.name.c_str(), pnm_describe_byte(c).c_str(), static_cast<ull>(offset),
            static_cast<ull>(pixel / w + 1), static_cast<ull>(pixel % w + 1));
}

[[noreturn]] void fail_short(const pnm_image& img, std::uint64_t pixel, std::uint64_t offset) {
    pnm_fail_truncated(img, pixel / img.width, offset);
}

// A classifier of 64-byte blocks: portable, or for a processor level.
using classify_fn = pnm_byte_masks (*)(const std::uint8_t*);

// A fast block reads 64 bytes and, for the last number in it, 8 bytes from
// its first digit on.
constexpr std::ptrdiff_t fast_lookahead = 64 + 8;

// Bytes of a block up to the first one that is neither a digit (of the kind
// wanted) nor white space.
inline unsigned usable_bytes(std::uint64_t digits, std::uint64_t space) {
    const std::uint64_t other = ~(digits | space);
    return other == 0 ? 64 : static_cast<unsigned>(std::countr_zero(other));
}

// For a mask of the digits among 8 bytes and the digits' values: how many
// digits, and their values packed, the first in the highest of those bits.
struct digit_tables {
    std::array<std::uint8_t, 256> count{};
    std::array<std::array<std::uint8_t, 256>, 256> packed{};
    digit_tables() {
        for (unsigned mask = 0; mask < 256; ++mask) {
            count[mask] = static_cast<std::uint8_t>(std::popcount(mask));
            for (unsigned values = 0; values < 256; ++values) {
                unsigned out = 0;
                for (unsigned i = 0; i < 8; ++i)
                    if ((mask >> i) & 1u) out = out << 1 | ((values >> i) & 1u);
                packed[mask][values] = static_cast<std::uint8_t>(out);
            }
        }
    }
};

constexpr std::uint64_t every_second_byte = 0x5555555555555555ull;

// The pixels of 32 digits, one in every second byte of a block (`ones` has
// bit 2i set for a '1' there): the first pixel in bit 31.
inline std::uint64_t pixels_of_alternate_digits(std::uint64_t ones) {
    std::uint64_t x = ones & every_second_byte;
    // Gather bits 0, 2, 4, ... into bits 0 to 31.
    x = (x | x >> 1) & 0x3333333333333333ull;
    x = (x | x >> 2) & 0x0F0F0F0F0F0F0F0Full;
    x = (x | x >> 4) & 0x00FF00FF00FF00FFull;
    x = (x | x >> 8) & 0x0000FFFF0000FFFFull;
    x = (x | x >> 16) & 0xFFFFFFFFull;
    // The first pixel is bit 0 now: reverse the 32 bits.
    x = (x >> 1 & 0x55555555u) | (x & 0x55555555u) << 1;
    x = (x >> 2 & 0x33333333u) | (x & 0x33333333u) << 2;
    x = (x >> 4 & 0x0F0F0F0Fu) | (x & 0x0F0F0F0Fu) << 4;
    x = (x >> 8 & 0x00FF00FFu) | (x & 0x00FF00FFu) << 8;
    return (x >> 16 | x << 16) & 0xFFFFFFFFull;
}

// The P1 pixels a block step has not yet written: `have` bits, the first
// in the highest, from output byte `out` on.
struct pending_bits {
    std::uint64_t bits;
    unsigned have;
    std::uint64_t out;

    explicit pending_bits(const pnm_bit_state& s) : bits(s.acc >> (8 - (s.col & 7))), have(s.col & 7), out(s.out) {}
    void add(std::uint64_t more, unsigned count) {
        bits = bits << count | more;
        have += count;
    }
    // have <= 7 + 32: writes the whole bytes in one 8-byte store, keeps the rest.
    void write_whole_bytes(std::uint8_t* dest) {
        const std::uint64_t top = (bits << 1) << (63 - have);
        for (int k = 0; k < 8; ++k)
            dest[out + static_cast<unsigned>(k)] = static_cast<std::uint8_t>(top >> (56 - 8 * k));
        out += have / 8;
        have %= 8;
        bits &= pnm_bits_below(have);
    }
    void keep(pnm_bit_state& s) const {
        s.out = out;
        s.acc = have == 0 ? 0 : static_cast<unsigned>(bits << (8 - have)) & 0xFFu;
    }
};

// The pixels of a block of P1 digits (`digits`, of which `ones` are '1')
// and white space, through the tables a byte at a time, written in two
// halves.
void add_block_pixels(pending_bits& pending, std::uint8_t* dest, std::uint64_t digits, std::uint64_t ones) {
    static const digit_tables tables;
    for (int half = 0; half < 2; ++half) {
        for (int j = 4 * half; j < 4 * half + 4; ++j) {
            const unsigned mask = static_cast<unsigned>(digits >> (8 * j)) & 0xFFu;
            const unsigned values = static_cast<unsigned>(ones >> (8 * j)) & 0xFFu;
            pending.add(tables.packed[mask][values], tables.count[mask]);
        }
        pending.write_whole_bytes(dest);
    }
}

// Takes whole 64-byte blocks of P1 digits and white space that end inside the
// current row, while `room` bytes of output are left. Returns where it
// stopped.
template <classify_fn Classify>
const std::uint8_t* fast_bits(const std::uint8_t* p, const std::uint8_t* e, std::uint8_t* dest, std::uint64_t room,
                              std::uint32_t width, pnm_bit_state& s) {
    pending_bits pending(s);
    // A block writes at most 8 bytes, in two 8-byte stores.
    while (e - p >= fast_lookahead && room - (pending.out - s.out) >= 16) {
        const pnm_byte_masks m = Classify(p);
        const std::uint64_t digits = m.binary;
        if (usable_bytes(digits, m.space) != 64) break;
        if (digits == every_second_byte || digits == every_second_byte << 1) {
            // The common text, a digit and a space in turn: 32 pixels by
            // shifts and masks alone.
            if (width - s.col <= 32) break;  // the row ends in this block
            pending.add(pixels_of_alternate_digits(digits == every_second_byte ? m.one : m.one >> 1), 32);
            pending.write_whole_bytes(dest);
            s.col += 32;
        } else {
            const auto n = static_cast<unsigned>(std::popcount(digits));
            if (width - s.col <= n) break;  // the row ends in this block
            add_block_pixels(pending, dest, digits, m.one);
            s.col += n;
        }
        p += 64;
    }
    pending.keep(s);
    return p;
}

void read_plain_bits(pnm_chunks& chunks, pnm_image& img, pnm_store& store, pnm_bits_step step) {
    pnm_input& in = chunks.in;
    const std::uint32_t w = img.width;
    const std::uint64_t h = img.height;
    pnm_bit_state s;
    for (;;) {
        if (in.pos == in.end && !chunks.next()) fail_short(img, s.row * w + s.col, pnm_offset(in));
        // Each input byte adds at most one bit: room for as many bytes suffices.
        store.reserve(s.out + (in.end - in.pos) + 1);
        std::uint8_t* dest = store.data;
        const std::uint8_t* p = in.buffer.data + in.pos;
        const std::uint8_t* e = in.buffer.data + in.end;
        while (p < e) {
            p = step(p, e, dest, store.capacity - s.out, w, s);
            if (p == e) break;
            unsigned c = *p++;
            if ((c | 1u) == '1') {
                s.acc |= (c & 1u) << (7 - (s.col & 7));
                ++s.col;
                if ((s.col & 7) == 0 || s.col == w) {
                    dest[s.out++] = static_cast<std::uint8_t>(s.acc);
                    s.acc = 0;
                    if (s.col == w) {
                        s.col = 0;
                        if (++s.row == h) {
                            in.pos = static_cast<std::size_t>(p - in.buffer.data);
                            return;
                        }
                    }
                }
            } else if (!pnm_is_space(static_cast<int>(c))) {
                fail_character(img, static_cast<int>(c),
                               in.buffer_offset + static_cast<std::uint64_t>(p - 1 - in.buffer.data),
                               s.row * w + s.col);
            }
        }
        in.pos = in.end;
    }
}

// Stores sample `index` of a raster of 8-bit or (Wide) big-endian 16-bit samples.
template <bool Wide>
inline void store_sample(std::uint8_t* dest, std::uint64_t index, std::uint32_t value) {
    if constexpr (Wide) {
        pm_store_big16(dest + 2 * index, value);
    } else {
        dest[index] = static_cast<std::uint8_t>(value);
    }
}

// Takes the whole numbers of 64-byte blocks: each of at most
// pnm_plain_fast_digits digits, ended by white space inside the block, and at
// most maxval. Returns where it stopped: at the first token it did not take, or after the last sample.
template <bool Wide, classify_fn Classify>
const std::uint8_t* fast_samples(const std::uint8_t* p, const std::uint8_t* e, std::uint8_t* dest, std::uint64_t& count,
                                 std::uint64_t total, std::uint32_t maxval, unsigned max_blocks = ~0u) {
    for (unsigned block = 0; block < max_blocks && e - p >= fast_lookahead; ++block) {
        const pnm_byte_masks m = Classify(p);
        const unsigned usable = usable_bytes(m.digit, m.space);
        const std::uint64_t digits = m.digit & pnm_bits_below(usable);
        std::uint64_t starts = digits & ~(digits << 1);
        // Last digits followed by white space within the usable bytes.
        std::uint64_t ends = digits & ~(digits >> 1) & pnm_bits_below(usable == 0 ? 0 : usable - 1);
        while (ends != 0) {
            const unsigned first = static_cast<unsigned>(std::countr_zero(starts));
            const unsigned last = static_cast<unsigned>(std::countr_zero(ends));
            const unsigned len = last - first + 1;
            if (len > pnm_plain_fast_digits) return p + first;
            const std::uint32_t v = pnm_decimal8(p + first, len);
            if (v > maxval) return p + first;
            store_sample<Wide>(dest, count, v);
            if (++count == total) return p + last + 2;
            starts &= starts - 1;
            ends &= ends - 1;
        }
        // On to the first token not taken, or past the white space.
        const unsigned next = starts != 0 ? static_cast<unsigned>(std::countr_zero(starts)) : usable;
        if (next == 0) break;
        p += next;
    }
    return p;
}

template <bool Wide, classify_fn Classify>
const std::uint8_t* take_blocks(const std::uint8_t* p, const std::uint8_t* e, std::uint8_t* dest, std::uint64_t& count,
                                std::uint64_t total, std::uint32_t maxval) {
    return fast_samples<Wide, Classify>(p, e, dest, count, total, maxval);
}

#if defined(TOXWD_HAVE_SSE2)
// A vector step (SSSE3 shuffles, AVX2 gathers), with a block step over what
// it leaves.
template <pnm_samples_step Step>
const std::uint8_t* take_steps8(const std::uint8_t* p, const std::uint8_t* e, std::uint8_t* dest, std::uint64_t& count,
                                std::uint64_t total, std::uint32_t maxval) {
    for (;;) {
        p = Step(p, e, dest, count, total, maxval);
        if (count == total) return p;
        const std::uint8_t* q = fast_samples<false, pnm_classify64_sse2>(p, e, dest, count, total, maxval, 1);
        if (q == p || count == total) return q;
        p = q;
    }
}
#endif

template <classify_fn Classify>
constexpr pnm_plain_kernels block_kernels{fast_bits<Classify>, take_blocks<false, Classify>,
                                          take_blocks<true, Classify>};

// The fields each level has its own version of.
constexpr void raise_plain_kernels([[maybe_unused]] pm_cpu_level level, [[maybe_unused]] pnm_plain_kernels& k) {
#if defined(TOXWD_HAVE_SSE2)
    if (level == pm_cpu_level::sse2) k = block_kernels<pnm_classify64_sse2>;
    if (level == pm_cpu_level::ssse3) k.samples8 = take_steps8<pnm_ssse3_samples8>;
#if defined(TOXWD_HAVE_AVX2)
    if (level == pm_cpu_level::avx2) {
        k.bits = pnm_avx2_bits;
        k.samples8 = take_steps8<pnm_avx2_samples8>;
    }
#if defined(TOXWD_HAVE_AVX512)
    if (level == pm_cpu_level::avx512) k.samples8 = take_steps8<pnm_avx512_samples8>;
#endif
#endif
#endif
}

const std::uint8_t* no_bits(const std::uint8_t* p, const std::uint8_t*, std::uint8_t*, std::uint64_t, std::uint32_t,
                            pnm_bit_state&) {
    return p;
}
const std::uint8_t* no_samples(const std::uint8_t* p, const std::uint8_t*, std::uint8_t*, std::uint64_t&, std::uint64_t,
                               std::uint32_t) {
    return p;
}

// The record a read takes, once, from the settings in force.
const pnm_plain_kernels& plain_kernels_in_force() {
    const pm_settings& settings = pm_settings_in_force();
    return settings.plain_blocks ? pnm_plain_kernels_for(settings.cpu) : pnm_plain_kernels_bytes();
}

// Where the exact reader stands: samples stored, and the number being read.
struct sample_state {
    std::uint64_t count = 0;
    std::uint32_t value = 0;  // saturated as pnm_number_append does
    bool in_number = false;
    std::uint64_t number_start = 0;  // input offset of the current number's first digit
};

// The exact reader: every byte is accounted for and every error reported with
// its place. It stores samples from `dest` on.
template <bool Wide>
struct exact_reader {
    const pnm_image& img;
    std::uint64_t total;
    std::uint64_t channels;
    std::uint32_t maxval;
    const pnm_plain_kernels& kernels = plain_kernels_in_force();
    sample_state s;

    explicit exact_reader(const pnm_image& image)
        : img(image),
          total(image.raster_bytes / (Wide ? 2 : 1)),
          channels(static_cast<std::uint64_t>(pnm_channels(image.form))),
          maxval(image.maxval) {}

    void emit(std::uint8_t* dest) {
        if (s.value > maxval) {
            const std::uint64_t pixel = s.count / channels;
            const std::uint64_t w = img.width;
            if (s.value > pnm_plain_number_limit)
                pm_fail(pm_text::plain_sample_too_long, img.name.c_str(), static_cast<ull>(s.number_start), maxval,
                        static_cast<ull>(pixel / w + 1), static_cast<ull>(pixel % w + 1));
            pnm_fail_sample(img, s.value, pixel / w, pixel % w);
        }
        store_sample<Wide>(dest, s.count, s.value);
        ++s.count;
        s.value = 0;
        s.in_number = false;
    }

    // Reads [p, e) of the buffer that starts at `base` (input offset
    // `base_offset`). Returns e, or where the last sample ended.
    const std::uint8_t* scan(const std::uint8_t* base, std::uint64_t base_offset, const std::uint8_t* p,
                             const std::uint8_t* e, std::uint8_t* dest) {
        while (p < e) {
            if (!s.in_number) {
                p = (Wide ? kernels.samples16 : kernels.samples8)(p, e, dest, s.count, total, maxval);
                if (s.count == total || p == e) return p;
            }
            const unsigned c = *p++;
            const unsigned digit = c - '0';
            if (digit < 10) {
                s.value = pnm_number_append(s.value, digit);
                if (!s.in_number) s.number_start = base_offset + static_cast<std::uint64_t>(p - 1 - base);
                s.in_number = true;
            } else if (pnm_is_space(static_cast<int>(c))) {
                if (s.in_number) {
                    emit(dest);
                    if (s.count == total) return p;
                }
            } else {
                fail_character(img, static_cast<int>(c), base_offset + static_cast<std::uint64_t>(p - 1 - base),
                               s.count / channels);
            }
        }
        return p;
    }
};

template <bool Wide>
void read_plain_samples(pnm_chunks& chunks, pnm_image& img, pnm_store& store) {
    pnm_input& in = chunks.in;
    constexpr std::uint64_t sample_bytes = Wide ? 2 : 1;
    exact_reader<Wide> r(img);
    for (;;) {
        if (in.pos == in.end && !chunks.next()) {
            // The last sample needs no white space after it.
            if (r.s.in_number) {
                store.reserve((r.s.count + 1) * sample_bytes);
                r.emit(store.data);
                if (r.s.count == r.total) return;
            }
            fail_short(img, r.s.count / r.channels, pnm_offset(in));
        }
        const std::uint8_t* base = in.buffer.data;
        const std::uint8_t* scan_end = base + in.end;
        // A sample takes at least one input byte.
        store.reserve((r.s.count + static_cast<std::uint64_t>(scan_end - (base + in.pos)) + 1) * sample_bytes);
        const std::uint8_t* p = r.scan(base, in.buffer_offset, base + in.pos, scan_end, store.data);
        in.pos = static_cast<std::size_t>(p - base);
        if (r.s.count == r.total) return;
    }
}

}  // namespace

const pnm_plain_kernels& pnm_plain_kernels_for(pm_cpu_level level) {
    static constexpr auto tables = pm_kernel_tables(block_kernels<pnm_classify64_portable>, raise_plain_kernels);
    return tables[static_cast<std::size_t>(level)];
}

const pnm_plain_kernels& pnm_plain_kernels_bytes() {
    static constexpr pnm_plain_kernels bytes{no_bits, no_samples, no_samples};
    return bytes;
}

void pnm_read_plain(pnm_input& in, pnm_image& img) {
    pnm_store store(img);
    pnm_parse_reading_ahead(in, [&](pnm_chunks& chunks) {
        switch (img.form) {
            case pnm_sample_form::bits:
                read_plain_bits(chunks, img, store, plain_kernels_in_force().bits);
                break;
            case pnm_sample_form::grey8:
            case pnm_sample_form::rgb8:
                read_plain_samples<false>(chunks, img, store);
                break;
            case pnm_sample_form::grey16:
            case pnm_sample_form::rgb16:
                read_plain_samples<true>(chunks, img, store);
                break;
        }
    });
    store.hand_to(img);
}
