// Whether a raster kept in its file is still the one first read: a file
// rewritten with other valid samples reads as well as the original, so only
// its status can tell. One fstat a pass, compared with the status the last
// pass found (the first pass: the status when the raster was first read), so
// that what one pass accepts (an append) hides nothing from the next.
//
// Only what can change the raster's bytes counts. Bytes appended after the
// raster, or cut from after it, leave the raster as it was, though its size
// and modification time move. So: a file that now ends before the raster's
// end has changed, and so has one whose modification time moved while its
// size stayed. A modification time can be set back (utime); the status
// change time cannot, and moves on every write. It also moves when the file
// is renamed, removed, linked or given another owner or permissions, none of
// which touches its bytes: a status change time that moved while the size,
// the modification time, the owner, the permissions, the links and the
// file's place at the path it was opened by stayed is taken for a write
// whose modification time was set back. A write that both changes the raster
// and makes the file longer or shorter (past the raster's end) is taken for
// a change after the raster, and a write through a shared mapping made
// before the run changes no time at all: neither can be told from outside.
#include <sys/stat.h>

#include "imagelib/pnm/pnm_internal.h"

namespace {

pnm_file_identity identity_of(const struct stat& st) {
    pnm_file_identity id;
    id.size = static_cast<std::uint64_t>(st.st_size);
    id.modified_s = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    id.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    id.status_s = static_cast<std::int64_t>(st.st_ctim.tv_sec);
    id.status_ns = static_cast<std::int64_t>(st.st_ctim.tv_nsec);
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.inode = static_cast<std::uint64_t>(st.st_ino);
    id.links = static_cast<std::uint64_t>(st.st_nlink);
    id.mode = static_cast<std::uint32_t>(st.st_mode);
    id.owner = static_cast<std::uint32_t>(st.st_uid);
    id.group = static_cast<std::uint32_t>(st.st_gid);
    id.known = true;
    return id;
}

// Whether something other than a write to the file moved its status change
// time: its owner, permissions or links changed, or its path no longer
// names it (a rename). Asked only once that time has moved.
bool status_change_explained(const pnm_file_identity& was, const pnm_file_identity& now) {
    if (now.mode != was.mode || now.owner != was.owner || now.group != was.group || now.links != was.links) return true;
    if (was.path.empty()) return false;
    struct stat st;
    if (::stat(was.path.c_str(), &st) != 0) return true;
    return static_cast<std::uint64_t>(st.st_dev) != now.device || static_cast<std::uint64_t>(st.st_ino) != now.inode;
}

}  // namespace

pnm_file_identity pnm_identify(const pm_input& input, const std::string& path) {
    struct stat st;
    const int fd = input.descriptor();
    if (fd < 0 || ::fstat(fd, &st) != 0) return {};
    pnm_file_identity id = identity_of(st);
    id.path = path;
    return id;
}

void pnm_check_unchanged(const pnm_image& img) {
    if (!img.identity.known || img.file == nullptr) return;
    pnm_file_identity now = pnm_identify(*img.file, img.identity.path);
    if (!now.known) return;  // the reads themselves report a file that cannot be read
    const pnm_file_identity& was = img.identity;
    if (now.size < img.raster_offset + img.raster_bytes)
        pm_fail(pm_text::changed_size, img.name.c_str(), static_cast<unsigned long long>(was.size),
                static_cast<unsigned long long>(now.size));
    if (now.size == was.size) {
        if (now.modified_s != was.modified_s || now.modified_ns != was.modified_ns)
            pm_fail(pm_text::changed_time, img.name.c_str());
        if ((now.status_s != was.status_s || now.status_ns != was.status_ns) && !status_change_explained(was, now))
            pm_fail(pm_text::changed_status_time, img.name.c_str());
    }
    img.identity = std::move(now);
}
