// Entry point: runs the conversion and turns its outcome into the exit status
// and at most one line on standard error.
#include <cerrno>
#include <cstring>
#include <new>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "driver/run.h"
#include "imagelib/pm.h"

namespace {

void report(const std::string& line) {
    std::string text = line + "\n";
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(2, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && pm_would_block(errno) && pm_wait_ready(2, POLLOUT)) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        pm_out out = pm_out_fd(1);
        toxwd_run(argc, argv, out);
    } catch (const pm_stop& stop) {
        if (!stop.message.empty()) report(stop.message);
        return stop.status;
    } catch (const std::bad_alloc&) {
        report(std::string(pm_progname) + ": out of memory");
        return 1;
    }
    // A late error (NFS, some devices) shows only when the descriptor closes.
    if (::close(1) != 0 && errno != EINTR) {
        report(std::string(pm_progname) + ": error writing the dump: " + std::strerror(errno));
        return 1;
    }
    return 0;
}
