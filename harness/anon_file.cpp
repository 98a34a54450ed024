#include "harness/anon_file.h"

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

// TOXWD_HAVE_MEMFD_CREATE comes from the build's configure-time checks.
#if defined(TOXWD_HAVE_MEMFD_CREATE)
#include <sys/mman.h>
#endif

int anonymous_file() {
#if defined(TOXWD_HAVE_MEMFD_CREATE)
    return ::memfd_create("toxwd-test", MFD_CLOEXEC);
#else
    // A temporary file, unlinked at once: only the descriptor names it.
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/toxwd-anon-XXXXXX";
    int fd = ::mkstemp(path.data());
    if (fd < 0) return -1;
    ::unlink(path.c_str());
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
#endif
}
