// Whether a raster kept in its file is still the one first read: a file
// rewritten with other valid samples reads as well as the original, so only
// its status can tell. One fstat a pass.
//
// Only what can change the raster's bytes counts. A file renamed over,
// removed, linked or given other permissions keeps its bytes (the descriptor
// still reads the same file), though its status change time moves; bytes
// appended after the raster, or cut from after it, leave the raster as it
// was, though its size and modification time move. So: a file that now ends
// before the raster's end has changed, and so has one whose modification time
// moved while its size stayed. A write that both changes the raster and
// makes the file longer or shorter (past the raster's end) is taken for a
// change after the raster, and a write through a shared mapping made before
// the run changes no time at all: neither can be told from outside.
#include <sys/stat.h>

#include "imagelib/pnm/pnm_internal.h"

pnm_file_identity pnm_identify(const pm_input& input) {
    struct stat st;
    const int fd = input.descriptor();
    if (fd < 0 || ::fstat(fd, &st) != 0) return {};
    pnm_file_identity id;
    id.size = static_cast<std::uint64_t>(st.st_size);
    id.modified_s = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    id.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    id.known = true;
    return id;
}

void pnm_check_unchanged(const pnm_image& img) {
    if (!img.identity.known || img.file == nullptr) return;
    const pnm_file_identity now = pnm_identify(*img.file);
    if (!now.known) return;  // the reads themselves report a file that cannot be read
    const pnm_file_identity& was = img.identity;
    if (now.size < img.raster_offset + img.raster_bytes)
        pm_fail(pm_text::changed_size, img.name.c_str(), static_cast<unsigned long long>(was.size),
                static_cast<unsigned long long>(now.size));
    if (now.size == was.size && (now.modified_s != was.modified_s || now.modified_ns != was.modified_ns))
        pm_fail(pm_text::changed_time, img.name.c_str());
}
