// Other image formats, recognised by their first bytes so that a wrong input
// is named rather than only refused.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "imagelib/pnm/pnm_internal.h"
#include "imagelib/system/pm_bytes.h"

namespace {

bool at(const std::uint8_t* head, std::size_t n, std::size_t offset, const char* bytes, std::size_t size) {
    return offset + size <= n && std::memcmp(head + offset, bytes, size) == 0;
}

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// WebP's four letters stand after "RIFF" and a length.
bool riff(const std::uint8_t* head, std::size_t n) { return at(head, n, 0, "RIFF", 4); }

// Two letters alone say little: a BMP file goes on with its size, four
// reserved zero bytes, the raster's offset, and the size of an info header
// of one of the known versions.
bool bmp_headers(const std::uint8_t* head, std::size_t n) {
    if (n < 18 || le32(head + 6) != 0) return false;
    const std::uint32_t info = le32(head + 14);
    return info == 12 || info == 16 || info == 40 || info == 52 || info == 56 || info == 64 || info == 108 ||
           info == 124;
}

struct signature {
    std::size_t offset;  // where the bytes stand in the file
    const char* bytes;
    std::size_t size;
    const char* what;                                       // "this is <what>, not a ..."
    bool (*also)(const std::uint8_t* head, std::size_t n);  // what else must hold, when not null
};

#define SIG(offset, text, what) \
    { offset, text, sizeof(text) - 1, what, nullptr }
#define SIG_ALSO(offset, text, what, also) \
    { offset, text, sizeof(text) - 1, what, also }
constexpr signature signatures[] = {
    SIG(0, "\x89PNG\r\n\x1a\n", "a PNG image"),
    SIG(0, "\xff\xd8\xff", "a JPEG image"),
    SIG(0, "GIF87a", "a GIF image"),
    SIG(0, "GIF89a", "a GIF image"),
    SIG(0, "II*\0", "a TIFF image"),
    SIG(0, "MM\0*", "a TIFF image"),
    SIG(0, "II+\0", "a TIFF image"),
    SIG(0, "MM\0+", "a TIFF image"),
    SIG_ALSO(8, "WEBP", "a WebP image", riff),
    SIG_ALSO(0, "BM", "a BMP image", bmp_headers),
    SIG(0, "%PDF-", "a PDF document"),
    SIG(0, "%!PS", "a PostScript document"),              // "%!" alone begins many a script
    SIG(0, "\xc5\xd0\xd3\xc6", "a PostScript document"),  // encapsulated, with a binary preview
};
#undef SIG
#undef SIG_ALSO

// Enough for the longest signature above, a BMP file's info header size and
// a window dump's version.
constexpr std::size_t head_size = 18;

// A window dump: its second 32-bit field is the file version, 7, in either
// byte order, and its first the header's size, at least the 100 bytes of
// the fields.
bool is_window_dump(const std::uint8_t* h, std::size_t n) {
    if (n < 8) return false;
    const std::uint32_t size_be = pm_load_big32(h);
    const std::uint32_t size_le = std::uint32_t{h[3]} << 24 | h[2] << 16 | h[1] << 8 | h[0];
    if (at(h, n, 4, "\0\0\0\x07", 4)) return size_be >= 100;
    if (at(h, n, 4, "\x07\0\0\0", 4)) return size_le >= 100;
    return false;
}

// What the first `n` bytes of a file show it to be ("a PNG image"), when
// they begin another common image or document format; null otherwise.
const char* other_format(const std::uint8_t* head, std::size_t n) {
    for (const signature& s : signatures) {
        if (!at(head, n, s.offset, s.bytes, s.size)) continue;
        if (s.also != nullptr && !s.also(head, n)) continue;
        return s.what;
    }
    return nullptr;
}

}  // namespace

void pnm_fail_bad_magic(pnm_input& in, int c0, int c1) {
    const char* name = in.file->name.c_str();
    std::uint8_t head[head_size];
    std::size_t n = 0;
    for (int c : {c0, c1})
        if (c >= 0) head[n++] = static_cast<std::uint8_t>(c);
    // Only on the way to a failure: a few more bytes, however slowly they come.
    if (n == 2)
        for (int c; n < head_size && (c = pnm_getc(in)) >= 0;) head[n++] = static_cast<std::uint8_t>(c);
    if (is_window_dump(head, n)) pm_fail(pm_text::already_dump, name);
    if (const char* what = other_format(head, n)) pm_fail(pm_text::other_format, name, what);
    pm_fail(pm_text::bad_magic, name);
}
