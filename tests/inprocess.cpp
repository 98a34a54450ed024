/*
 * Runs toxwd_run on the calling thread with its input, dump and standard error all led to places
 * that can be read back. A thrown pm_stop or std::bad_alloc becomes the status and last line that
 * a process would show. Descriptor 2 and the output buffer are shared by the whole process, so two
 * runs must not overlap.
 */
#include "inprocess.h"

#include <cstdio>
#include <new>
#include <stdexcept>
#include <unistd.h>

#include "driver/run.h"
#include "fuzz/anon_file.h"
#include "imagelib/pm.h"
#include "imagelib/pm_out.h"

namespace {

pm_file memfd_holding(const std::string& bytes) {
    int fd = anonymous_file();
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("memfd failed");
    ::lseek(fd, 0, SEEK_SET);
    pm_file f;
    f.fd = fd;
    f.owns_fd = true;
    return f;
}

// Standard error goes to a temporary file for the length of a run.
struct stderr_capture {
    // Members are initialised in this order, so the old descriptor 2 is already duplicated when
    // the constructor points 2 at the temporary file.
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

run_result run_inprocess(const std::vector<std::string>& args, const std::string& input, feed how) {
    std::vector<std::string> owned = {"toxwd"};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : owned) argv.push_back(a.data());
    // The count passed to toxwd_run leaves this null out, as argc does for main.
    argv.push_back(nullptr);

    pm_file in = how == feed::file ? memfd_holding(input)
                                   : pm_openr_memory(reinterpret_cast<const std::uint8_t*>(input.data()), input.size(), "");
    std::vector<std::uint8_t> dump;
    // One output buffer for every run, as one process has one.
    static pm_out out = pm_out_memory(nullptr);
    // The buffer outlives each run but `dump` does not, so the capture and both counts must be set
    // anew before every run.
    out.capture = &dump;
    out.used = 0;
    out.total = 0;

    run_result r;
    stderr_capture err;
    std::string failure;
    try {
        r.status = toxwd_run(static_cast<int>(owned.size()), argv.data(), out, &in);
    } catch (const pm_stop& stop) {
        r.status = stop.status;
        failure = stop.message;
    } catch (const std::bad_alloc&) {
        r.status = 1;
        failure = "toxwd: out of memory";
    }
    pm_close(in);  // when the run never took it over
    r.err = err.finish();
    if (!failure.empty()) r.err += failure + "\n";
    r.out.assign(dump.begin(), dump.end());
    return r;
}
