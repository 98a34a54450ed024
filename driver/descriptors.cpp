#include "driver/descriptors.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool is_closed(int fd) { return ::fcntl(fd, F_GETFD) < 0 && errno == EBADF; }

// Opens /dev/null with `flags` on `fd`, the lowest free descriptor when
// every one below it is open. 0, or the errno of the failure.
int open_null_on(int fd, int flags) {
    int got;
    do {
        got = ::open("/dev/null", flags);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return errno;
    if (got == fd) return 0;
    ::close(got);
    return EBADF;
}

// Descriptor `fd` is open for writing on the same regular file as `in`.
bool writes_into(int fd, const struct stat& in) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return false;
    struct stat st;
    return ::fstat(fd, &st) == 0 && st.st_dev == in.st_dev && st.st_ino == in.st_ino;
}

}  // namespace

closed_standard_descriptors toxwd_fill_standard_descriptors() {
    closed_standard_descriptors closed;
    bool* which[] = {&closed.input, &closed.output, &closed.error};
    for (int fd = 0; fd <= 2; ++fd) {
        if (!is_closed(fd)) continue;
        *which[fd] = true;
        // Lowest first, so each open lands on the descriptor it is for.
        if (int e = open_null_on(fd, fd == 0 ? O_RDONLY : O_WRONLY)) {
            closed.unfilled = fd;
            closed.unfilled_errno = e;
            break;
        }
    }
    return closed;
}

void toxwd_refuse_output_into_input(int out_fd, const pm_file& input) {
    struct stat in_st;
    const int in_fd = input.input ? input.input->descriptor() : -1;
    if (in_fd < 0 || ::fstat(in_fd, &in_st) != 0 || !S_ISREG(in_st.st_mode)) return;
    if (out_fd >= 0 && writes_into(out_fd, in_st))
        pm_error(pm_failure::usage, "%s: standard output is this file: the dump would overwrite the image it is made from",
                 input.name.c_str());
    // The line that says so would land in the image too: the run ends with
    // status 1 and says nothing.
    if (writes_into(2, in_st)) throw pm_stop{1, "", pm_failure::usage};
}
