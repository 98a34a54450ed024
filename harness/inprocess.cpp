#include "harness/inprocess.h"

#include <cstdio>
#include <new>
#include <optional>
#include <stdexcept>
#include <unistd.h>

#include "driver/run.h"
#include "imagelib/system/pm.h"
#include "imagelib/system/pm_mem.h"
#include "imagelib/system/pm_out.h"

namespace {

// Standard error goes to a temporary file for the length of a run.
struct stderr_capture {
    std::FILE* file = std::tmpfile();
    int saved = ::dup(2);
    stderr_capture() {
        if (file == nullptr || saved < 0) throw std::runtime_error("cannot capture stderr");
        ::dup2(::fileno(file), 2);
    }
    std::string finish() {
        ::dup2(saved, 2);
        ::close(saved);
        std::string text;
        std::rewind(file);
        for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
        std::fclose(file);
        return text;
    }
};

}  // namespace

run_result run_inprocess(const std::vector<std::string>& args, const std::string& input, feed how, bool capture_stderr,
                         pm_fault_file* faults) {
    std::vector<std::string> owned = {"toxwd"};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);

    // A regular file is presented from memory, as a file holding the bytes.
    const pm_input_kind kind = how == feed::file ? pm_input_kind::regular_file : pm_input_kind::stream;
    pm_file in;
    if (faults != nullptr) {
        faults->bytes.assign(input.begin(), input.end());
        faults->kind = kind;
        in = pm_openr_input(pm_input_fault(*faults), "");
    } else {
        in = pm_openr_input(pm_input_memory(reinterpret_cast<const std::uint8_t*>(input.data()), input.size(), kind),
                            "");
    }
    std::vector<std::uint8_t> flushed;
    // One arena and one output buffer for every run, as one process has one:
    // faulting in fresh pages and a fresh buffer per run would take most of a
    // fuzzing session's time. Each run gives back all it took from the arena.
    static pm_arena arena;
    const pm_arena_scope in_force(arena);
    static pm_out out = pm_out_open(nullptr);  // its output is this run's
    out.output = pm_output_capture(&flushed);
    out.used = 0;
    out.total = 0;

    run_result r;
    std::optional<stderr_capture> err;
    if (capture_stderr) err.emplace();
    std::string failure;
    try {
        r.status = toxwd_run(static_cast<int>(owned.size()), argv.data(), out, &in);
    } catch (const pm_stop& stop) {
        r.status = stop.status;
        r.kind = stop.kind;
        r.read_failed = stop.read_failed;
        failure = stop.message;
    } catch (const std::bad_alloc&) {
        const pm_stop stop = pm_memory_failure();
        r.status = stop.status;
        r.kind = stop.kind;
        failure = stop.message;
    }
    if (err) r.err = err->finish();
    if (!failure.empty()) r.err += failure + "\n";
    r.out.assign(flushed.begin(), flushed.end());
    return r;
}

std::string run_check(const run_result& r, const dump_request& request) {
    if (r.status == 0) {
        std::string wrong = dump_check(r.out, request);
        return wrong.empty() ? "" : "malformed dump: " + wrong;
    }
    if (r.status != 1) return "failure with status " + std::to_string(r.status) + ": " + r.err;
    if (r.err.rfind("toxwd: ", 0) != 0 || r.err.size() <= 8) return "bad message: " + r.err;
    if (r.err.find('\n') != r.err.size() - 1) return "message of more than one line: " + r.err;
    if (!r.out.empty()) return "partial dump of " + std::to_string(r.out.size()) + " bytes before: " + r.err;
    return "";
}
