#include "driver/run.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "imagelib/pm.h"
#include "imagelib/pnm.h"
#include "imagelib/ppm_colors.h"
#include "xwd/xwd.h"

namespace {

enum class family { bilevel, greyscale, colour, none };

family family_of(int format) {
    switch (format) {
        case PBM_FORMAT:
        case RPBM_FORMAT: return family::bilevel;
        case PGM_FORMAT:
        case RPGM_FORMAT: return family::greyscale;
        case PPM_FORMAT:
        case RPPM_FORMAT: return family::colour;
        default: return family::none;
    }
}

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
        } else {
            pm_usage(toxwd_usage);
        }
        ++i;
    }
    opt.next_arg = i;
    return opt;
}

// Standard input, or the caller's stand-in for it.
pm_file open_stdin(pm_file* standard_input, const char* name) {
    if (standard_input == nullptr) return pm_openr(name);
    pm_file f = *standard_input;
    standard_input->fd = -1;
    standard_input->mem = nullptr;
    f.name = name;
    return f;
}

}  // namespace

int toxwd_run(int argc, char** argv, pm_out& out, pm_file* standard_input) {
    pnm_init(&argc, argv);
    run_options opt = scan_options(argc, argv);
    int i = opt.next_arg;
    // A surplus argument is a usage error before any file is opened: opening
    // one could block (a FIFO) or report a failure that does not matter.
    if (argc - i > 1) pm_usage(toxwd_usage);

    pm_file input;
    std::string window_name;
    if (i < argc) {
        input = std::strcmp(argv[i], "-") == 0 ? open_stdin(standard_input, argv[i]) : pm_openr(argv[i]);
        window_name = argv[i];
    } else {
        input = open_stdin(standard_input, "-");
        input.name = "stdin";
        window_name = "stdin";
    }

    int cols = 0, rows = 0, format = 0;
    unsigned maxval = 0;
    pnm_image image;
    try {
        image = pnm_readpnm(input, &cols, &rows, &maxval, &format);
    } catch (...) {
        pm_close(input);
        throw;
    }
    pm_close(input);
    const std::uint32_t sample_limit = pm_bitstomaxval(opt.depth);

    visual_mode mode;
    std::optional<colorhist_vector> colors;
    colorhash_table table;
    int color_count = 0;
    const family fam = family_of(format);
    if (opt.direct) {
        mode = visual_mode::direct_color;
    } else if (fam == family::colour) {
        pm_message("computing colormap...");
        colors = ppm_computecolorhist(image, static_cast<int>(sample_limit) + 1, &color_count);
        if (!colors) {
            pm_message("Too many colors - proceeding to write a 24-bit DirectColor");
            pm_message("dump file.  If you want PseudoColor, try doing a 'tintcut %ld'.", static_cast<long>(sample_limit));
            mode = visual_mode::direct_color;
        } else {
            pm_message("%d colors found", color_count);
            table = ppm_colorhisttocolorhash(*colors, color_count);
            mode = visual_mode::pseudo_color;
        }
    } else if (opt.indexed) {
        mode = visual_mode::pseudo_color;
    } else {
        mode = visual_mode::static_gray;
    }

    const xwd_source source = fam == family::bilevel  ? xwd_source::bilevel
                              : fam == family::colour ? xwd_source::colour
                                                      : xwd_source::grey;
    const xwd_format dump = xwd_choose_format(mode, source, opt.depth, static_cast<std::uint64_t>(cols),
                                              static_cast<std::uint32_t>(color_count), window_name.c_str());
    xwd_write_header(out, dump, static_cast<std::uint32_t>(cols), static_cast<std::uint32_t>(rows), window_name);
    xwd_write_colormap(out, dump, maxval, colors ? &*colors : nullptr);
    xwd_write_rows(out, dump, image, colors ? &table : nullptr);
    pm_flush(out);
    return 0;
}
