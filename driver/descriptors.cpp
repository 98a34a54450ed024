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

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Descriptor `fd` is open for writing on a regular file: its status in `st`.
bool writes_to_regular_file(int fd, struct stat& st) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return false;
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Descriptor `fd` is open for writing on the same regular file as `in`.
bool writes_into(int fd, const struct stat& in) {
    struct stat st;
    return writes_to_regular_file(fd, st) && same_file(st, in);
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
    if (out_fd >= 0 && writes_into(out_fd, in_st)) pm_fail(pm_text::output_into_input, input.name.c_str());
    // The line that says so would land in the image too: the run ends with
    // status 1 and says nothing.
    if (writes_into(2, in_st)) throw pm_stop{1, "", pm_failure::usage};
}

bool toxwd_error_leads_into_input(int argc, char* const* argv) {
    struct stat err_st;
    if (!writes_to_regular_file(2, err_st)) return false;
    struct stat st;
    if (::fstat(0, &st) == 0 && same_file(st, err_st)) return true;
    for (int i = 1; i < argc; ++i)
        if (argv[i] != nullptr && ::stat(argv[i], &st) == 0 && same_file(st, err_st)) return true;
    return false;
}
