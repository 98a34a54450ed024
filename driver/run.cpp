#include "driver/run.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <unistd.h>

#include "driver/descriptors.h"
#include "driver/program.h"
#include "imagelib/system/pm.h"
#include "imagelib/pnm/pnm.h"
#include "imagelib/colors/ppm_colors.h"
#include "imagelib/colors/ppm_reduce.h"
#include "xwd/xwd.h"

namespace {

// The number after an option, read as "%d" reads it: leading white space, an
// optional sign, then digits up to the first non-digit. No digits at all is a
// usage error naming `typed`, the option and its value as given; false when
// the number does not fit a long.
bool read_number(const char* text, const std::string& typed, long& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    if (end == text) pm_usage(toxwd_usage, pm_text::usage_not_number, typed.c_str());
    return errno != ERANGE;
}

// The depth: outside 1..16 is a usage error.
int parse_depth(const char* text, const std::string& typed) {
    long value = 0;
    if (!read_number(text, typed, value) || value < 1 || value > 16)
        pm_usage(toxwd_usage, pm_text::usage_depth_range, typed.c_str());
    return static_cast<int>(value);
}

// The colour count after -colors, read as the depth is; a number outside
// 2..65536 is refused with what the colormap can hold, and with what was
// typed, which says more than the number read from it ("1e3" reads as 1).
constexpr long min_colours = 2;
constexpr long max_colours = 65536;
int parse_colours(const char* text, const std::string& typed) {
    long value = 0;
    const bool fits = read_number(text, typed, value);
    if (fits && value >= min_colours && value <= max_colours) return static_cast<int>(value);
    if (fits && std::to_string(value) != text)
        pm_fail(pm_text::colours_range_read_as, typed.c_str(), value, min_colours, max_colours);
    pm_fail(pm_text::colours_range, typed.c_str(), min_colours, max_colours);
}

struct run_options {
    int depth = 8;
    bool depth_given = false;
    bool direct = false;
    bool indexed = false;
    bool quiet = false;
    int colours = 0;  // -colors: reduce to at most this many; 0 without the option
    bool dither = true;
    int next_arg = 1;
};

// The smallest pseudo depth whose colormap holds `colours`, and never less
// than the default 8.
int depth_for_colours(int colours) {
    int depth = 8;
    while ((1L << depth) < colours) ++depth;
    return depth;
}

// -colors against the other options: the colormap must hold N colours, and a
// DirectColor dump has none.
void settle_colours(run_options& opt) {
    if (opt.colours == 0) return;
    if (opt.direct) pm_fail(pm_text::colours_direct, opt.colours);
    if (!opt.depth_given) {
        opt.depth = depth_for_colours(opt.colours);
    } else if (opt.colours > (1L << opt.depth)) {
        pm_fail(pm_text::colours_depth, opt.colours, opt.depth, 1L << opt.depth);
    }
}

run_options scan_options(int argc, char** argv) {
    run_options opt;
    int i = 1;
    while (i < argc && argv[i][0] == '-' && argv[i][1] != '\0') {
        const char* value = nullptr;
        std::string typed = argv[i];  // the option and its value, as given
        // The option's value: after '=' in "--name=value", else the next argument.
        auto value_of = [&]() {
            if (value != nullptr) return value;
            ++i;
            if (i == argc) pm_usage(toxwd_usage, pm_text::usage_no_value, typed.c_str());
            typed = typed + " " + (argv[i][0] != '\0' ? argv[i] : "\"\"");
            return static_cast<const char*>(argv[i]);
        };
        if (pm_keymatch_value(argv[i], "-pseudodepth", 2, &value)) {
            opt.depth = parse_depth(value_of(), typed);
            opt.depth_given = true;
        } else if (pm_keymatch_value(argv[i], "-colors", 2, &value)) {
            opt.colours = parse_colours(value_of(), typed);
        } else if (pm_keymatch(argv[i], "-nodither", 2)) {
            opt.dither = false;
        } else if (pm_keymatch(argv[i], "-directcolor", 2)) {
            opt.direct = true;
        } else if (pm_keymatch(argv[i], "-indexed", 2)) {
            opt.indexed = true;
        } else {
            pm_usage(toxwd_usage, pm_text::usage_unknown_option, argv[i]);
        }
        ++i;
    }
    opt.next_arg = i;
    settle_colours(opt);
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
    if (standard_input == nullptr && closed) pm_fail(pm_text::input_closed, name);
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
    toxwd_refuse_output_into_input(out.output->descriptor(), input);
    auto check_header = [&opt, &input, &format](const pnm_shape& shape) {
        format =
            xwd_choose_format(choose_mode(opt, shape.family), shape.family, opt.depth, shape.width, input.name.c_str());
    };
    int cols, rows, format_code;
    unsigned maxval;
    return pnm_readpnm(input, &cols, &rows, &maxval, &format_code, check_header);
}

// The image's colours reduced to opt.colours when it has more than that,
// else its palette of its own colours (none for grey levels, which then keep
// their ramp), with the messages that say so. Greys that are reduced leave
// their ramp for the palette's layout.
std::optional<ppm_palette> reduced_colours(pnm_image& image, const run_options& opt, xwd_format& format,
                                           const std::string& window_name) {
    const bool grey = image.family != pnm_family::colour;
    ppm_reduction reduction = ppm_reducecolors(image, opt.colours, opt.dither, format.bits_per_pixel / 8, [&]() {
        if (!grey) return;
        if (!opt.quiet) pm_message("computing colormap...");
        format = xwd_choose_format(visual_mode::pseudo_color, pnm_family::colour, opt.depth, std::uint64_t{image.width},
                                   window_name.c_str());
    });
    if (!opt.quiet && reduction.reduced)
        pm_message("%s%llu colors found, reduced to %zu", reduction.distinct_exact ? "" : "more than ",
                   static_cast<unsigned long long>(reduction.distinct), reduction.palette->colours().size());
    else if (!opt.quiet && reduction.palette)
        pm_message("%d colors found", static_cast<int>(reduction.palette->colours().size()));
    return std::move(reduction.palette);
}

// A colour image that may be colormapped: its palette when its colours fit
// the layout's colormap, or its colours reduced to fit with -colors; else
// DirectColor, with the notice that says so. Grey levels are reduced under
// -indexed -colors too.
std::optional<ppm_palette> colormap_colours(pnm_image& image, const run_options& opt, xwd_format& format,
                                            const std::string& window_name) {
    if (opt.colours != 0 && format.map == xwd_map::grey_ramp && format.mode == visual_mode::pseudo_color)
        return reduced_colours(image, opt, format, window_name);
    if (format.map != xwd_map::image_colours) return std::nullopt;
    if (!opt.quiet) pm_message("computing colormap...");
    if (opt.colours != 0) return reduced_colours(image, opt, format, window_name);
    const std::uint32_t sample_limit = pm_bitstomaxval(opt.depth);
    int colour_count = 0;
    std::optional<ppm_palette> palette =
        ppm_computepalette(image, static_cast<int>(sample_limit) + 1, format.bits_per_pixel / 8, &colour_count);
    if (palette) {
        if (!opt.quiet) pm_message("%d colors found", colour_count);
        return palette;
    }
    if (!opt.quiet) {
        pm_message("Too many colors - proceeding to write a 24-bit DirectColor");
        pm_message("dump file.  If you want PseudoColor, try doing a 'tintcut %ld'.", static_cast<long>(sample_limit));
        pm_message("Or use -colors %ld: the image reduced to %ld colours chosen for it, as PseudoColor.",
                   static_cast<long>(sample_limit) + 1, static_cast<long>(sample_limit) + 1);
    }
    format = xwd_choose_format(visual_mode::direct_color, image.family, opt.depth, std::uint64_t{image.width},
                               window_name.c_str(), true);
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
            stop.message += pm_format(pm_text::after_written, static_cast<unsigned long long>(written));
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
    if (argc - i > 1) pm_usage(toxwd_usage, pm_text::usage_surplus, argv[i + 1], argv[i]);
    // A dump is binary: on a terminal it would only garble the screen. Refused
    // before any input is opened, which could block (a FIFO) or fail.
    if (const int fd = out.output->descriptor(); fd >= 0 && ::isatty(fd)) pm_fail(pm_text::output_terminal);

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
