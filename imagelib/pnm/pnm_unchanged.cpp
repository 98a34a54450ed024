// Whether a raster kept in its file is still the one first read: a file
// rewritten with other valid samples reads as well as the original, so only
// its status can tell. One fstat a pass.
#include <sys/stat.h>

#include "imagelib/pnm/pnm_internal.h"

namespace {

pnm_file_identity identity_of(const struct stat& st) {
    pnm_file_identity id;
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.inode = static_cast<std::uint64_t>(st.st_ino);
    id.size = static_cast<std::uint64_t>(st.st_size);
    id.modified_s = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    id.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    id.changed_s = static_cast<std::int64_t>(st.st_ctim.tv_sec);
    id.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_nsec);
    id.known = true;
    return id;
}

}  // namespace

pnm_file_identity pnm_identify(const pm_input& input) {
    struct stat st;
    const int fd = input.descriptor();
    if (fd < 0 || ::fstat(fd, &st) != 0) return {};
    return identity_of(st);
}

void pnm_check_unchanged(const pnm_image& img) {
    if (!img.identity.known) return;
    const pnm_file_identity now = pnm_identify(*img.file);
    if (!now.known) return;  // the reads themselves report a file that cannot be read
    const pnm_file_identity& was = img.identity;
    if (now.device != was.device || now.inode != was.inode) pnm_fail_changed(img, "it is no longer the same file");
    if (now.size != was.size)
        pnm_fail_changed(img, "its size changed from " + std::to_string(was.size) + " to " +
                                  std::to_string(now.size) + " bytes");
    if (now.modified_s != was.modified_s || now.modified_ns != was.modified_ns)
        pnm_fail_changed(img, "its modification time changed");
    if (now.changed_s != was.changed_s || now.changed_ns != was.changed_ns)
        pnm_fail_changed(img, "its status change time changed");
}
