// Plain (text) rasters, tokenised straight from the input buffer into the
// compact held raster. The number state survives buffer refills, so tokens
// may straddle them.
//
// Most of the text goes through fast paths that classify 64 bytes at a time
// and then take every whole token of the block: numbers of up to eight digits
// followed by white space, or P1 digits. Whatever they do not take (a token
// that runs on past the block, a long number, a sample above maxval, a
// character that does not belong, the end of a P1 row, the last bytes of a
// buffer) is left to the byte-by-byte loop, which reports every error.
#include <array>
#include <bit>
#include <cstdio>

#include "imagelib/pnm/pnm_internal.h"
#include "imagelib/pnm/pnm_scan.h"
#include "imagelib/pnm/pnm_store.h"

using ull = unsigned long long;

namespace {

[[noreturn]] void fail_character(const pnm_image& img, int c, std::uint64_t offset, std::uint64_t pixel) {
    std::uint64_t w = static_cast<std::uint64_t>(img.width);
    pm_error(pm_failure::malformed, "%s: unexpected %s in the raster at byte offset %llu (row %llu, column %llu)", img.name.c_str(),
             pnm_describe_byte(c).c_str(), static_cast<ull>(offset), static_cast<ull>(pixel / w + 1),
             static_cast<ull>(pixel % w + 1));
}

[[noreturn]] void fail_short(const pnm_image& img, std::uint64_t pixel, std::uint64_t offset) {
    pnm_fail_truncated(img, pixel / static_cast<std::uint64_t>(img.width), offset);
}

// A fast block reads 64 bytes and, for the last number in it, 8 bytes from
// its first digit on.
constexpr std::ptrdiff_t fast_lookahead = 64 + 8;

inline std::uint64_t bits_below(unsigned n) { return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1; }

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

// State of the P1 reader: the current row and column, and the row's
// unfinished byte, pixel j of it in bit 7 - j for j < col % 8.
struct bit_state {
    std::uint64_t row = 0;
    std::uint32_t col = 0;
    std::uint64_t out = 0;
    unsigned acc = 0;
};

// Takes whole 64-byte blocks of P1 digits and white space that end inside the
// current row, while `room` bytes of output are left. Returns where it
// stopped.
const std::uint8_t* fast_bits(const std::uint8_t* p, const std::uint8_t* e, std::uint8_t* dest, std::uint64_t room,
                              std::uint32_t width, bit_state& s) {
    static const digit_tables tables;
    // Bits not yet written, the first in the highest: `have` of them.
    std::uint64_t bits = s.acc >> (8 - (s.col & 7));
    unsigned have = s.col & 7;
    std::uint64_t out = s.out;
    // A block writes at most 8 bytes, in two 8-byte stores.
    while (e - p >= fast_lookahead && room - (out - s.out) >= 16) {
        const pnm_byte_masks m = pnm_classify64(p);
        const std::uint64_t digits = m.binary;
        if (usable_bytes(digits, m.space) != 64) break;
        const unsigned n = static_cast<unsigned>(std::popcount(digits));
        if (width - s.col <= n) break;  // the row ends in this block
        for (int half = 0; half < 2; ++half) {
            for (int j = 4 * half; j < 4 * half + 4; ++j) {
                const unsigned mask = static_cast<unsigned>(digits >> (8 * j)) & 0xFFu;
                const unsigned ones = static_cast<unsigned>(m.one >> (8 * j)) & 0xFFu;
                bits = bits << tables.count[mask] | tables.packed[mask][ones];
                have += tables.count[mask];
            }
            // have <= 7 + 32: write the whole bytes, keep the rest.
            const std::uint64_t top = (bits << 1) << (63 - have);
            for (int k = 0; k < 8; ++k) dest[out + static_cast<unsigned>(k)] = static_cast<std::uint8_t>(top >> (56 - 8 * k));
            out += have / 8;
            have %= 8;
            bits &= bits_below(have);
        }
        s.col += n;
        p += 64;
    }
    s.out = out;
    s.acc = have == 0 ? 0 : static_cast<unsigned>(bits << (8 - have)) & 0xFFu;
    return p;
}

void read_plain_bits(pnm_input& in, pnm_image& img, pnm_store& store) {
    const std::uint32_t w = static_cast<std::uint32_t>(img.width);
    const std::uint64_t h = static_cast<std::uint64_t>(img.height);
    bit_state s;
    for (;;) {
        if (in.pos == in.end && !pnm_refill(in)) fail_short(img, s.row * w + s.col, pnm_offset(in));
        // Each input byte adds at most one bit: room for as many bytes suffices.
        store.reserve(s.out + (in.end - in.pos) + 1);
        std::uint8_t* dest = store.data;
        const std::uint8_t* p = in.buffer.data + in.pos;
        const std::uint8_t* e = in.buffer.data + in.end;
        while (p < e) {
            p = fast_bits(p, e, dest, store.capacity - s.out, w, s);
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
                               in.buffer_offset + static_cast<std::uint64_t>(p - 1 - in.buffer.data), s.row * w + s.col);
            }
        }
        in.pos = in.end;
    }
}

// Takes the whole numbers of 64-byte blocks: each of at most 8 digits, ended
// by white space inside the block, and at most maxval. Returns where it
// stopped: at the first token it did not take, or after the last sample.
template <bool Wide>
const std::uint8_t* fast_samples(const std::uint8_t* p, const std::uint8_t* e, std::uint8_t* dest,
                                 std::uint64_t& count, std::uint64_t total, std::uint32_t maxval) {
    while (e - p >= fast_lookahead) {
        const pnm_byte_masks m = pnm_classify64(p);
        const unsigned usable = usable_bytes(m.digit, m.space);
        const std::uint64_t digits = m.digit & bits_below(usable);
        std::uint64_t starts = digits & ~(digits << 1);
        // Last digits followed by white space within the usable bytes.
        std::uint64_t ends = digits & ~(digits >> 1) & bits_below(usable == 0 ? 0 : usable - 1);
        while (ends != 0) {
            const unsigned first = static_cast<unsigned>(std::countr_zero(starts));
            const unsigned last = static_cast<unsigned>(std::countr_zero(ends));
            const unsigned len = last - first + 1;
            if (len > 8) return p + first;
            const std::uint32_t v = pnm_decimal8(p + first, len);
            if (v > maxval) return p + first;
            if constexpr (Wide) {
                dest[2 * count] = static_cast<std::uint8_t>(v >> 8);
                dest[2 * count + 1] = static_cast<std::uint8_t>(v);
            } else {
                dest[count] = static_cast<std::uint8_t>(v);
            }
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

template <bool Wide>
void read_plain_samples(pnm_input& in, pnm_image& img, pnm_store& store) {
    const std::uint64_t total = img.raster_bytes / (Wide ? 2 : 1);
    const std::uint64_t channels = static_cast<std::uint64_t>(pnm_channels(img.layout));
    const std::uint32_t maxval = img.maxval;
    std::uint64_t count = 0;
    std::uint32_t value = 0;
    bool in_number = false;
    std::uint64_t number_start = 0;  // input offset of the current number's first digit
    auto emit = [&](std::uint8_t* dest) {
        if (value > maxval) {
            std::uint64_t pixel = count / channels;
            std::uint64_t w = static_cast<std::uint64_t>(img.width);
            if (value > 99999999)
                pm_error(pm_failure::malformed, "%s: sample at byte offset %llu exceeds maxval %u (row %llu, column %llu)", img.name.c_str(),
                         static_cast<ull>(number_start), maxval, static_cast<ull>(pixel / w + 1),
                         static_cast<ull>(pixel % w + 1));
            pnm_fail_sample(img, value, pixel / w, pixel % w);
        }
        if constexpr (Wide) {
            dest[2 * count] = static_cast<std::uint8_t>(value >> 8);
            dest[2 * count + 1] = static_cast<std::uint8_t>(value);
        } else {
            dest[count] = static_cast<std::uint8_t>(value);
        }
        ++count;
        value = 0;
        in_number = false;
    };
    for (;;) {
        if (in.pos == in.end && !pnm_refill(in)) {
            // The last sample needs no white space after it.
            if (in_number) {
                store.reserve((count + 1) * (Wide ? 2 : 1));
                emit(store.data);
                if (count == total) return;
            }
            fail_short(img, count / channels, pnm_offset(in));
        }
        // A sample takes at least one input byte.
        store.reserve((count + (in.end - in.pos) + 1) * (Wide ? 2 : 1));
        std::uint8_t* dest = store.data;
        const std::uint8_t* base = in.buffer.data;
        const std::uint8_t* p = base + in.pos;
        const std::uint8_t* e = base + in.end;
        while (p < e) {
            if (!in_number) {
                p = fast_samples<Wide>(p, e, dest, count, total, maxval);
                if (count == total) {
                    in.pos = static_cast<std::size_t>(p - base);
                    return;
                }
                if (p == e) break;
            }
            unsigned c = *p++;
            unsigned digit = c - '0';
            if (digit < 10) {
                // Saturates well above any maxval, so the value stays exact
                // enough to report and never overflows.
                value = value > 99999999 ? value : value * 10 + digit;
                if (!in_number) number_start = in.buffer_offset + static_cast<std::uint64_t>(p - 1 - base);
                in_number = true;
            } else if (pnm_is_space(static_cast<int>(c))) {
                if (in_number) {
                    emit(dest);
                    if (count == total) {
                        in.pos = static_cast<std::size_t>(p - base);
                        return;
                    }
                }
            } else {
                fail_character(img, static_cast<int>(c), in.buffer_offset + static_cast<std::uint64_t>(p - 1 - base),
                               count / channels);
            }
        }
        in.pos = in.end;
    }
}

}  // namespace

void pnm_read_plain(pnm_input& in, pnm_image& img) {
    pnm_store store(img);
    switch (img.layout) {
        case pnm_layout::bits: read_plain_bits(in, img, store); break;
        case pnm_layout::gray8:
        case pnm_layout::rgb8: read_plain_samples<false>(in, img, store); break;
        case pnm_layout::gray16:
        case pnm_layout::rgb16: read_plain_samples<true>(in, img, store); break;
    }
    store.hand_to(img);
}
