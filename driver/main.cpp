// Entry point: runs the conversion and turns its outcome into the exit status
// and at most one line on standard error.
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <unistd.h>

#include "driver/program.h"
#include "driver/run.h"
#include "imagelib/system/pm.h"

namespace {

void report(const std::string& line) {
    std::string text = line + "\n";
    pm_write_all(2, text.data(), text.size());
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
        report(pm_memory_failure().message);
        return 1;
    }
    // A late error (NFS, some devices) shows only when the descriptor closes.
    if (::close(1) != 0 && errno != EINTR) {
        report(std::string(toxwd_name) + ": error writing the dump: " + std::strerror(errno));
        return 1;
    }
    return 0;
}
