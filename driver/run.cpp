#include "driver/run.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "driver/descriptors.h"
#include "driver/program.h"
#include "imagelib/system/pm.h"
#include "imagelib/pnm/pnm.h"
#include "imagelib/colors/ppm_colors.h"
#include "imagelib/colors/ppm_reduce.h"
#include "xwd/xwd.h"

namespace {

// The depth argument, read as "%d" reads it: leading white space, an optional
// sign, then digits up to the first non-digit. Anything that yields no
// integer, or one outside 1..16, is a usage error.
int parse_depth(const char* text) {
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (end == text) pm_usage(toxwd_usage);
    if (errno == ERANGE || value < 1 || value > 16) pm_usage(toxwd_usage);
    return static_cast<int>(value);
}

struct run_options {
    int depth = 8;
    bool direct = false;
    bool indexed = false;
    bool quiet = false;
    int colors = 0;  // reduce to at most this many; 0: no reduction
    bool dither = true;
    int next_arg = 1;
};

run_options scan_options(int argc, char** argv) {
    run_options opt;
    int i = 1;
    while (i < argc && argv[i][0] == '-' && argv[i][1] != '\0') {
        if (pm_keymatch(argv[i], "-pseudodepth", 2)) {
            ++i;
            if (i == argc) pm_usage(toxwd_usage);
            opt.depth = parse_depth(argv[i]);
        } else if (pm_keymatch(argv[i], "-directcolor", 2)) {
            opt.direct = true;
        } else if (pm_keymatch(argv[i], "-indexed", 2)) {
            opt.indexed = true;
        } else if (pm_keymatch(argv[i], "-colors", 2)) {
            ++i;
            if (i == argc) pm_usage(toxwd_usage);
            char* end = nullptr;
            const long n = std::strtol(argv[i], &end, 10);
            if (end == argv[i] || *end != '\0' || n < 2 || n > 65536) pm_usage(toxwd_usage);
            opt.colors = static_cast<int>(n);
        } else if (pm_keymatch(argv[i], "-nodither", 2)) {
            opt.dither = false;
        } else {
            pm_usage(toxwd_usage);
        }
        ++i;
    }
    opt.next_arg = i;
    return opt;
}

// The visual for an image of `family`, as the header decides it: a colour
// image is PseudoColor until its colours turn out not to fit the colormap.
visual_mode choose_mode(const run_options& opt, pnm_family family) {
    if (opt.direct) return visual_mode::direct_color;
    if (family == pnm_family::colour) return visual_mode::pseudo_color;
    if (opt.indexed) return visual_mode::pseudo_color;
    return visual_mode::static_gray;
}

// Standard input, or the caller's stand-in for it, named `name` in messages.
pm_file open_stdin(pm_file* standard_input, bool closed, const char* name) {
    if (standard_input == nullptr && closed) pm_error(pm_failure::usage, "%s: standard input is closed: there is no image to read", name);
    pm_file f = standard_input != nullptr ? std::move(*standard_input) : pm_openr("-");
    f.name = name;
    return f;
}

// Reads the image and closes the input: nothing is read from it again, and a
// raster that stays in its file has a descriptor of its own. The dump's
// layout is known from the header, unless colours decide it: a row too wide
// for the dump is refused before the raster is read. A colour image is
// checked as PseudoColor, which fits every width; the DirectColor fallback is
// checked when it is chosen.
pnm_image read_input(pm_file input, const pm_out& out, const run_options& opt, xwd_format& format) {
    toxwd_refuse_output_into_input(out.fd, input);
    auto check_header = [&opt, &input, &format](const pnm_shape& shape) {
        format = xwd_choose_format(choose_mode(opt, shape.family), shape.family, opt.depth, shape.width,
                                   input.name.c_str());
    };
    int cols, rows, format_code;
    unsigned maxval;
    return pnm_readpnm(input, &cols, &rows, &maxval, &format_code, check_header);
}

// A colour image that may be colormapped: its palette when its colours fit
// the layout's colormap; else DirectColor, with the notice that says so.
std::optional<ppm_palette> colormap_colours(pnm_image& image, const run_options& opt, xwd_format& format,
                                           const std::string& window_name) {
    if (format.map != xwd_map::image_colours) return std::nullopt;
    const std::uint32_t sample_limit = pm_bitstomaxval(opt.depth);
    if (!opt.quiet) pm_message("computing colormap...");
    int colour_count = 0;
    if (opt.colors > 0 && image.family == pnm_family::colour) {
        const int limit = std::min<int>(opt.colors, static_cast<int>(sample_limit) + 1);
        const ppm_histogram histogram = ppm_computehistogram(image);
        if (!histogram.distinct_exact || histogram.distinct > static_cast<std::uint64_t>(limit)) {
            ppm_palette reduced = ppm_reducecolors(image, histogram, limit, opt.dither, format.bits_per_pixel / 8);
            if (!opt.quiet) pm_message("%zu colors chosen", reduced.colours.size());
            return reduced;
        }
    }
    std::optional<ppm_palette> palette = ppm_computepalette(image, static_cast<int>(sample_limit) + 1,
                                                            format.bits_per_pixel / 8, &colour_count);
    if (palette) {
        if (!opt.quiet) pm_message("%d colors found", colour_count);
        return palette;
    }
    if (!opt.quiet) {
        pm_message("Too many colors - proceeding to write a 24-bit DirectColor");
        pm_message("dump file.  If you want PseudoColor, try doing a 'tintcut %ld'.", static_cast<long>(sample_limit));
    }
    format = xwd_choose_format(visual_mode::direct_color, image.family, opt.depth,
                               std::uint64_t{image.width}, window_name.c_str(), true);
    return std::nullopt;
}

// The rows, read again from the file when the raster is kept there: a read
// error then comes after part of the dump is written, and the message says
// how much.
void write_rows(pm_out& out, xwd_plan& plan) {
    try {
        xwd_write_rows(out, plan);
    } catch (pm_stop& stop) {
        const std::uint64_t written = out.total - out.used;
        if (stop.read_failed && written > 0)
            stop.message += ", after " + std::to_string(written) + " bytes of the dump were written";
        throw;
    }
}

}  // namespace

int toxwd_run(int argc, char** argv, pm_out& out, pm_file* standard_input, bool standard_input_closed) {
    const pm_options common = pnm_init(&argc, argv, toxwd_program());
    run_options opt = scan_options(argc, argv);
    opt.quiet = common.quiet;
    int i = opt.next_arg;
    // A surplus argument is a usage error before any file is opened: opening
    // one could block (a FIFO) or report a failure that does not matter.
    if (argc - i > 1) pm_usage(toxwd_usage);

    pm_file input;
    std::string window_name;
    if (i < argc) {
        input = std::strcmp(argv[i], "-") == 0 ? open_stdin(standard_input, standard_input_closed, argv[i])
                                               : pm_openr(argv[i]);
        window_name = argv[i];
    } else {
        input = open_stdin(standard_input, standard_input_closed, "stdin");
        window_name = "stdin";
    }

    xwd_format format{};
    pnm_image image = read_input(std::move(input), out, opt, format);
    if (!opt.quiet)
        for (const std::string& note : image.notes) pm_message("%s", note.c_str());
    std::optional<ppm_palette> palette = colormap_colours(image, opt, format, window_name);
    // Everything the dump needs is allocated before its first byte is written.
    xwd_plan plan = xwd_plan_dump(format, image, std::move(palette), window_name);
    xwd_write_header(out, plan);
    xwd_write_colormap(out, plan);
    write_rows(out, plan);
    pm_flush(out);
    return 0;
}
