// PAM images (magic P7): a header of keyword lines, then a raw raster of
// DEPTH samples a pixel with no row padding. A grey or colour raster is
// exactly a raw PGM or PPM raster and is read as one (so it can stay in its
// file); so is a black-and-white raster whose maxval is above 1, which holds
// greys. Black-and-white rasters of maxval 1, CMYK rasters and those with
// alpha are converted to the compact form of their family while they are
// loaded.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "imagelib/pnm/pnm_internal.h"
#include "imagelib/pnm/pnm_number.h"
#include "imagelib/pnm/pnm_store.h"
#include "imagelib/system/pm_bytes.h"

using ull = unsigned long long;

namespace {

enum { k_width, k_height, k_depth, k_maxval, k_count };
const char* const keywords[k_count] = {"WIDTH", "HEIGHT", "DEPTH", "MAXVAL"};

struct pam_header {
    pnm_number number[k_count];
    unsigned line[k_count] = {};  // where each was given; 0 = not given
    std::string tupltype;         // all TUPLTYPE lines, joined by spaces
    bool has_tupltype = false;
    unsigned tupltype_line = 0;  // the first of them
};

// What the samples of a tuple type mean; the image is delivered as a
// pnm_family.
enum class pam_kind { bilevel, greyscale, colour, cmyk };

struct pam_type {
    const char* name;
    pam_kind kind;
    unsigned depth;
    bool alpha;
};

// The tuple types read. How each is delivered (pnm.h has the table in words):
// a kind whose samples are a raw PBM/PGM/PPM raster as they stand is read as
// that raster; the others are converted while loading (see pick_converter).
const pam_type pam_types[] = {
    {"BLACKANDWHITE", pam_kind::bilevel, 1, false},
    {"GRAYSCALE", pam_kind::greyscale, 1, false},
    {"RGB", pam_kind::colour, 3, false},
    {"BLACKANDWHITE_ALPHA", pam_kind::bilevel, 2, true},
    {"GRAYSCALE_ALPHA", pam_kind::greyscale, 2, true},
    {"RGB_ALPHA", pam_kind::colour, 4, true},
    {"CMYK", pam_kind::cmyk, 4, false},
    {"CMYK_ALPHA", pam_kind::cmyk, 5, true},
};

// Black-and-white samples with a maxval above 1 are greys of that maxval
// (some writers put 0 and 255 there), not bits.
pnm_family family_of(const pam_type& t, unsigned maxval) {
    switch (t.kind) {
        case pam_kind::bilevel:
            return maxval == 1 ? pnm_family::bilevel : pnm_family::grey;
        case pam_kind::greyscale:
            return pnm_family::grey;
        case pam_kind::colour:
        case pam_kind::cmyk:
            return pnm_family::colour;
    }
    return pnm_family::grey;
}

// Whether the raster is exactly the raw raster of the delivered family.
bool is_raw_twin(const pam_type& t, unsigned maxval) {
    return !t.alpha && t.kind != pam_kind::cmyk && family_of(t, maxval) != pnm_family::bilevel;
}

// Longer values cannot name a known tuple type; they are cut short rather
// than stored.
constexpr std::size_t max_tupltype = 64;
constexpr std::size_t max_keyword = 32;

bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
bool is_keyword_char(int c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Header lines end at a newline, which messages name as such.
std::string describe(int c) { return c == '\n' ? "the end of the line" : pnm_describe_byte(c); }

const char* name_of(const pnm_input& in) { return in.file->name.c_str(); }

void skip_blanks(pnm_input& in) {
    while (is_blank(pnm_peekc(in))) ++in.pos;
}

// The rest of a header line must be blank; its newline is consumed.
void end_line(pnm_input& in, unsigned line, const char* after) {
    skip_blanks(in);
    int c = pnm_peekc(in);
    if (c == '\n') {
        ++in.pos;
    } else if (c >= 0) {
        pm_fail(pm_text::pam_unexpected, name_of(in), line, describe(c).c_str(), after);
    }
    // At the end of the input the next line reports the missing ENDHDR.
}

void read_value(pnm_input& in, pam_header& h, int key, unsigned line) {
    const char* name = keywords[key];
    if (h.line[key] != 0) pm_fail(pm_text::pam_repeated, name_of(in), line, name, h.line[key]);
    skip_blanks(in);
    pnm_number number = pnm_read_number(in);
    if (number.digits.empty())
        pm_fail(pm_text::pam_not_number, name_of(in), line, name, describe(pnm_peekc(in)).c_str());
    const std::uint32_t v = number.value;
    const char* text = number.digits.c_str();
    std::string after = std::string(name) + " " + text;
    end_line(in, line, after.c_str());
    if (key == k_width || key == k_height) {
        if (v == 0) pm_fail(pm_text::pam_empty_image, name_of(in), line, name);
        if (v > pnm_max_dimension) pm_fail(pm_text::pam_too_large, name_of(in), line, name, text, pnm_max_dimension);
    } else if (key == k_maxval && (v == 0 || v > pnm_max_maxval)) {
        pm_fail(pm_text::pam_maxval_range, name_of(in), line, text);
    }
    h.number[key] = std::move(number);
    h.line[key] = line;
}

void read_tupltype(pnm_input& in, pam_header& h, unsigned line) {
    skip_blanks(in);
    std::string value;
    bool long_value = false;
    // Blanks count only once something follows them: trailing ones are not
    // part of the value, however many there are.
    std::string blanks;
    std::size_t blank_count = 0;
    for (int c = pnm_peekc(in); c >= 0 && c != '\n'; c = pnm_peekc(in)) {
        ++in.pos;
        if (is_blank(c)) {
            if (++blank_count <= max_tupltype) blanks += static_cast<char>(c);
            continue;
        }
        if (long_value || value.size() + blank_count >= max_tupltype) {
            long_value = true;
            continue;
        }
        value += blanks;
        blanks.clear();
        blank_count = 0;
        value += static_cast<char>(c);
    }
    if (pnm_peekc(in) == '\n') ++in.pos;
    if (value.empty()) pm_fail(pm_text::pam_tupltype_empty, name_of(in), line);
    if (h.has_tupltype)
        h.tupltype += ' ';
    else
        h.tupltype_line = line;
    h.tupltype += value;
    h.has_tupltype = true;
    if (long_value || h.tupltype.size() > max_tupltype)
        pm_fail(pm_text::pam_tupltype_too_long, name_of(in), line, max_tupltype);
}

// An empty line or a comment, after any blanks: skipped, with its newline.
bool skip_empty_line(pnm_input& in) {
    int c = pnm_peekc(in);
    if (c == '\n') {
        ++in.pos;
        return true;
    }
    if (c != '#') return false;
    while (c >= 0 && c != '\n') c = pnm_getc(in);
    return true;
}

// The keyword that starts header line `line` (as messages show it: cut after
// max_keyword characters, with "..."), which a blank or the line's end
// must follow.
std::string read_keyword(pnm_input& in, unsigned line) {
    int c = pnm_peekc(in);
    if (!is_keyword_char(c)) pm_fail(pm_text::pam_expected_keyword, name_of(in), line, describe(c).c_str());
    std::string key;
    for (; is_keyword_char(c); c = pnm_peekc(in)) {
        if (key.size() <= max_keyword) key += static_cast<char>(c);
        ++in.pos;
    }
    if (key.size() > max_keyword) key.replace(max_keyword, std::string::npos, "...");
    if (c >= 0 && c != '\n' && !is_blank(c))
        pm_fail(pm_text::pam_unexpected, name_of(in), line, describe(c).c_str(), key.c_str());
    return key;
}

// Reads header lines up to and including the one that holds ENDHDR.
pam_header read_header(pnm_input& in) {
    pam_header h;
    const char* name = name_of(in);
    skip_blanks(in);
    const int c = pnm_peekc(in);
    if (c < 0) pm_fail(pm_text::pam_ends, name, 1u);
    if (c != '\n') pm_fail(pm_text::pam_unexpected, name, 1u, describe(c).c_str(), "the magic number P7");
    ++in.pos;
    for (unsigned line = 2;; ++line) {
        skip_blanks(in);
        if (pnm_peekc(in) < 0) pm_fail(pm_text::pam_ends, name, line);
        if (skip_empty_line(in)) continue;
        const std::string key = read_keyword(in, line);
        if (key == "ENDHDR") {
            end_line(in, line, "ENDHDR");
            return h;
        }
        if (key == "TUPLTYPE") {
            read_tupltype(in, h, line);
            continue;
        }
        int k = 0;
        while (k < k_count && key != keywords[k]) ++k;
        if (k == k_count) pm_fail(pm_text::pam_unknown_keyword, name, line, key.c_str());
        read_value(in, h, k, line);
    }
}

// "A or B" or "A, B or C": the tuple types of `depth`, for messages.
std::string types_of_depth(std::uint64_t depth) {
    std::vector<const char*> names;
    for (const pam_type& t : pam_types)
        if (t.depth == depth) names.push_back(t.name);
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
        out += std::string("TUPLTYPE ") + names[i];
    }
    return out;
}

const pam_type& resolve_type(const pam_header& h, const char* name) {
    for (int k = 0; k < k_count; ++k)
        if (h.line[k] == 0) pm_fail(pm_text::pam_no_line, name, keywords[k]);
    const std::uint64_t depth = h.number[k_depth].value;
    const char* depth_text = h.number[k_depth].digits.c_str();
    if (!h.has_tupltype) {
        if (depth == 1) return pam_types[1];
        if (depth == 3) return pam_types[2];
        // Other depths have several meanings (depth 4 is RGB_ALPHA or CMYK):
        // the file has to say which.
        const std::string choices = types_of_depth(depth);
        if (!choices.empty()) pm_fail(pm_text::pam_depth_ambiguous, name, h.line[k_depth], depth_text, choices.c_str());
        pm_fail(pm_text::pam_depth_unknown, name, h.line[k_depth], depth_text);
    }
    for (const pam_type& t : pam_types) {
        if (h.tupltype != t.name) continue;
        if (depth != t.depth) pm_fail(pm_text::pam_depth_mismatch, name, h.line[k_depth], depth_text, t.name, t.depth);
        return t;
    }
    pm_fail_holding(h.tupltype, pm_text::pam_tupltype_unsupported, name, h.tupltype_line);
}

// Exact floor(n / d) for any 32-bit n and a divisor d fixed per image, by a
// multiplication and shifts (Granlund and Montgomery's method for unsigned
// division by an invariant integer), so the CMYK loop has no divide
// instruction per sample.
struct pam_divider {
    std::uint32_t multiplier = 1;
    unsigned shift1 = 0;
    unsigned shift2 = 0;
};

pam_divider make_divider(std::uint32_t d) {
    unsigned l = 0;  // ceil(log2 d)
    while ((std::uint64_t{1} << l) < d) ++l;
    pam_divider div;
    div.multiplier = static_cast<std::uint32_t>((std::uint64_t{1} << 32) * ((std::uint64_t{1} << l) - d) / d + 1);
    div.shift1 = l < 1 ? l : 1;
    div.shift2 = l < 1 ? 0 : l - 1;
    return div;
}

inline std::uint32_t divide(std::uint32_t n, const pam_divider& div) {
    std::uint32_t t = static_cast<std::uint32_t>((std::uint64_t{div.multiplier} * n) >> 32);
    return (t + ((n - t) >> div.shift1)) >> div.shift2;
}

// Span converters: `n` whole source pixels to the compact form; they return
// the bytes written.
struct span_state {
    unsigned acc = 0;   // packed bits not yet written
    unsigned bits = 0;  // how many
    std::uint32_t maxval = 0;
    pam_divider by_maxval;
};
using span_fn = std::size_t (*)(const std::uint8_t* src, std::size_t n, std::uint8_t* dest, span_state& st);

// Keeps the first Keep samples of each pixel of Keep + 1 (the last is alpha).
template <std::size_t Keep, std::size_t SampleBytes>
std::size_t drop_alpha(const std::uint8_t* src, std::size_t n, std::uint8_t* dest, span_state&) {
    constexpr std::size_t in_px = (Keep + 1) * SampleBytes;
    constexpr std::size_t out_px = Keep * SampleBytes;
    for (std::size_t i = 0; i < n; ++i) std::memcpy(dest + i * out_px, src + i * in_px, out_px);
    return n * out_px;
}

// Packs black-and-white samples (already checked to be 0 or 1, 1 = white)
// into bits, 1 = black, the leftmost pixel in the most significant bit.
template <std::size_t Depth>
std::size_t pack_bits(const std::uint8_t* src, std::size_t n, std::uint8_t* dest, span_state& st) {
    std::size_t out = 0;
    unsigned acc = st.acc;
    unsigned bits = st.bits;
    for (std::size_t i = 0; i < n; ++i) {
        acc = acc << 1 | (src[i * Depth] ^ 1u);
        if (++bits == 8) {
            dest[out++] = static_cast<std::uint8_t>(acc);
            acc = 0;
            bits = 0;
        }
    }
    st.acc = acc;
    st.bits = bits;
    return out;
}

// CMYK samples (amounts of ink, already checked to be at most maxval) to RGB
// at the same maxval: red = round((maxval - C) * (maxval - K) / maxval), green
// from M and blue from Y likewise. A naive conversion, without a colour
// profile. The product is below 2^32 because every factor is at most 65535.
template <std::size_t Depth, std::size_t SampleBytes>
std::size_t cmyk_to_rgb(const std::uint8_t* src, std::size_t n, std::uint8_t* dest, span_state& st) {
    const std::uint32_t m = st.maxval;
    const std::uint32_t half = m / 2;
    const pam_divider div = st.by_maxval;
    constexpr std::size_t in_px = Depth * SampleBytes;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* p = src + i * in_px;
        std::uint8_t* q = dest + i * 3 * SampleBytes;
        std::uint32_t s[4];
        for (std::size_t c = 0; c < 4; ++c) s[c] = SampleBytes == 1 ? p[c] : pm_load_big16(p + 2 * c);
        const std::uint32_t white = m - s[3];
        for (std::size_t c = 0; c < 3; ++c) {
            const std::uint32_t v = divide((m - s[c]) * white + half, div);
            if (SampleBytes == 1) {
                q[c] = static_cast<std::uint8_t>(v);
            } else {
                pm_store_big16(q + 2 * c, v);
            }
        }
    }
    return n * 3 * SampleBytes;
}

span_fn pick_converter(const pam_type& t, pnm_family family, bool wide) {
    if (family == pnm_family::bilevel) return t.alpha ? pack_bits<2> : pack_bits<1>;
    if (t.kind == pam_kind::cmyk) {
        if (t.alpha) return wide ? cmyk_to_rgb<5, 2> : cmyk_to_rgb<5, 1>;
        return wide ? cmyk_to_rgb<4, 2> : cmyk_to_rgb<4, 1>;
    }
    if (family == pnm_family::grey) return wide ? drop_alpha<1, 2> : drop_alpha<1, 1>;
    return wide ? drop_alpha<3, 2> : drop_alpha<3, 1>;
}

// Brings in more input, keeping the unread bytes; false when there is none.
bool more_input(pnm_input& in) {
    std::size_t before = in.end - in.pos;
    pnm_refill(in);
    return in.end - in.pos > before;
}

// Ends the run at the first sample above maxval in `bytes` bytes at `src`,
// whole pixels of `pixel_bytes` from row `row`, column `col` on.
void check_samples(const pnm_image& img, const std::uint8_t* src, std::size_t bytes, std::size_t pixel_bytes,
                   std::uint64_t row, std::uint64_t col) {
    const bool wide = img.maxval > 255;
    const pnm_sample_form layout = wide ? pnm_sample_form::grey16 : pnm_sample_form::grey8;
    const std::size_t bad = pnm_find_sample_above(layout, img.maxval, src, bytes);
    if (bad >= bytes) return;
    const unsigned value = wide ? pm_load_big16(src + bad) : src[bad];
    pnm_fail_sample(img, value, row, col + bad / pixel_bytes);
}

// The last bits of a packed row, padded out to a byte at `dest`; how many
// bytes that took (0 or 1).
std::size_t finish_packed_row(std::uint8_t* dest, span_state& st) {
    if (st.bits == 0) return 0;
    *dest = static_cast<std::uint8_t>(st.acc << (8 - st.bits));
    st.acc = 0;
    st.bits = 0;
    return 1;
}

// Loads a raster that needs converting into held memory, which grows with
// the pixels actually read.
void read_converted(pnm_input& in, pnm_image& img, const pam_type& t) {
    const bool wide = img.maxval > 255;
    const std::size_t pixel_bytes = t.depth * (wide ? 2 : 1);
    const span_fn convert = pick_converter(t, img.family, wide);
    const std::uint64_t w = img.width;
    const std::uint64_t h = img.height;
    pnm_store store(img);
    span_state st;
    st.maxval = img.maxval;
    st.by_maxval = make_divider(img.maxval);
    std::uint64_t out = 0;
    std::uint64_t col = 0;
    for (std::uint64_t row = 0; row < h;) {
        std::size_t avail = in.end - in.pos;
        if (avail < pixel_bytes) {
            if (more_input(in)) continue;
            pnm_fail_truncated(img, row, in.buffer_offset + in.end);
        }
        std::size_t n = avail / pixel_bytes;
        if (n > w - col) n = static_cast<std::size_t>(w - col);
        const std::uint8_t* src = in.buffer.data + in.pos;
        const std::size_t bytes = n * pixel_bytes;
        check_samples(img, src, bytes, pixel_bytes, row, col);
        // Room for the span and the byte that may finish a packed row.
        store.reserve(out + pnm_span_bytes(img.form, n) + 1);
        out += convert(src, n, store.data + out, st);
        in.pos += bytes;
        col += n;
        if (col == w) {
            out += finish_packed_row(store.data + out, st);
            col = 0;
            ++row;
        }
    }
    store.hand_to(img);
}

}  // namespace

void pnm_read_pam(pnm_input& in, pnm_image& img, const pnm_header_check& check_header) {
    const pam_header h = read_header(in);
    const pam_type& t = resolve_type(h, img.name.c_str());
    const unsigned maxval = h.number[k_maxval].value;
    const pnm_family family = family_of(t, maxval);
    // Delivered as the raw form of its family.
    img.format = family == pnm_family::bilevel ? RPBM_FORMAT : family == pnm_family::grey ? RPGM_FORMAT : RPPM_FORMAT;
    pnm_set_shape(img, family, h.number[k_width].value, h.number[k_height].value, maxval);
    if (check_header) check_header(img);
    if (is_raw_twin(t, maxval))
        pnm_read_raw_raster(in, img);
    else
        read_converted(in, img, t);
    // Told once the whole raster has been read, so a failure stays one line.
    if (t.kind == pam_kind::bilevel && family == pnm_family::grey)
        pnm_note(img, "%s with maxval %u read as greyscale (0 black, %u white)", t.name, maxval, maxval);
    if (t.alpha) pnm_note(img, "alpha channel ignored");
}
