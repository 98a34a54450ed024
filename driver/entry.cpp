#include "driver/entry.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <unistd.h>

#include "driver/descriptors.h"
#include "driver/program.h"
#include "driver/run.h"
#include "imagelib/system/pm.h"
#include "imagelib/system/pm_mem.h"

namespace {

int arg_count = 0;
char** args = nullptr;

// The one line of a failure, unless standard error leads into the image.
// Asked only on the way out, so a run that succeeds never looks.
void report(const std::string& line) {
    if (toxwd_error_leads_into_input(arg_count, args)) return;
    std::string text = line + "\n";
    pm_write_all(2, text.data(), text.size());
}

}  // namespace

int toxwd_main(int argc, char** argv) {
    arg_count = argc;
    args = argv;
    // Failures before the options are read carry the program's name too; the
    // name alone, which takes no memory (the help text is made later).
    pm_set_program(pm_program{toxwd_name, "", "", ""});
    const closed_standard_descriptors closed = toxwd_fill_standard_descriptors();
    static const char* const stream_names[] = {"standard input", "standard output", "standard error"};
    if (closed.unfilled >= 0) {
        report(std::string(toxwd_name) + ": " +
               pm_format(pm_text::standard_unfillable, stream_names[closed.unfilled],
                         std::strerror(closed.unfilled_errno)));
        return 1;
    }
    // Whatever the options, the dump, the help or the version could only be lost.
    if (closed.output) {
        report(std::string(toxwd_name) + ": " + pm_text::output_closed);
        return 1;
    }
    // The run's arena, for the output buffer and every stage's tables.
    pm_arena arena;
    const pm_arena_scope in_force(arena);
    try {
        pm_out out = pm_out_open(pm_output_fd(1));
        toxwd_run(argc, argv, out, nullptr, closed.input);
    } catch (const pm_stop& stop) {
        if (!stop.message.empty()) report(stop.message);
        return stop.status;
    } catch (const std::bad_alloc&) {
        report(pm_memory_failure().message);
        return 1;
    }
    // A late error (NFS, some devices) shows only when the descriptor closes.
    if (::close(1) != 0 && errno != EINTR) {
        report(std::string(toxwd_name) + ": " + pm_format(pm_text::dump_write_error, std::strerror(errno)));
        return 1;
    }
    return 0;
}
