#include "driver/run.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <sys/stat.h>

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

// The visual for an image of family `fam`. A colour image becomes PseudoColor
// when its colours fit the colormap (`colours_fit`), else DirectColor.
visual_mode choose_mode(const run_options& opt, family fam, bool colours_fit) {
    if (opt.direct) return visual_mode::direct_color;
    if (fam == family::colour) return colours_fit ? visual_mode::pseudo_color : visual_mode::direct_color;
    if (opt.indexed) return visual_mode::pseudo_color;
    return visual_mode::static_gray;
}

xwd_source source_of(family fam) {
    return fam == family::bilevel ? xwd_source::bilevel : fam == family::colour ? xwd_source::colour : xwd_source::grey;
}

// Writing the dump over the image it reads would destroy the image as it is
// read: refused, as cat refuses, when standard output is the input's file.
void refuse_output_into_input(const pm_out& out, const pm_file& input) {
    struct stat in_st, out_st;
    if (out.fd < 0 || input.fd < 0) return;
    if (::fstat(input.fd, &in_st) != 0 || ::fstat(out.fd, &out_st) != 0) return;
    if (S_ISREG(in_st.st_mode) && in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino)
        pm_error("%s: standard output is this file: the dump would overwrite the image it is made from",
                 input.name.c_str());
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

    // The layout is known from the header, unless colours decide it: a row
    // too wide for the dump is refused before the raster is read. A colour
    // image is checked as PseudoColor, which fits every width; the
    // DirectColor fallback is checked when it is chosen.
    auto check_header = [&opt](const pnm_image& img) {
        const family fam = family_of(img.format);
        xwd_choose_format(choose_mode(opt, fam, true), source_of(fam), opt.depth, static_cast<std::uint64_t>(img.width),
                          0, img.name.c_str());
    };
    int cols = 0, rows = 0, format = 0;
    unsigned maxval = 0;
    pnm_image image;
    try {
        refuse_output_into_input(out, input);
        image = pnm_readpnm(input, &cols, &rows, &maxval, &format, check_header);
    } catch (...) {
        pm_close(input);
        throw;
    }
    pm_close(input);
    const std::uint32_t sample_limit = pm_bitstomaxval(opt.depth);

    std::optional<colorhist_vector> colors;
    colorhash_table table;
    int color_count = 0;
    const family fam = family_of(format);
    if (!opt.direct && fam == family::colour) {
        pm_message("computing colormap...");
        colors = ppm_computecolorhist(image, static_cast<int>(sample_limit) + 1, &color_count);
        if (!colors) {
            pm_message("Too many colors - proceeding to write a 24-bit DirectColor");
            pm_message("dump file.  If you want PseudoColor, try doing a 'tintcut %ld'.", static_cast<long>(sample_limit));
        } else {
            pm_message("%d colors found", color_count);
            table = ppm_colorhisttocolorhash(*colors, color_count);
        }
    }
    const visual_mode mode = choose_mode(opt, fam, colors.has_value());
    const bool too_many_colours = !opt.direct && fam == family::colour && !colors;

    const xwd_format dump = xwd_choose_format(mode, source_of(fam), opt.depth, static_cast<std::uint64_t>(cols),
                                              static_cast<std::uint32_t>(color_count), window_name.c_str(),
                                              too_many_colours);
    // Everything the dump needs is allocated before its first byte is written.
    xwd_rows dump_rows = xwd_prepare_rows(dump, image, colors ? &table : nullptr);
    xwd_write_header(out, dump, static_cast<std::uint32_t>(cols), static_cast<std::uint32_t>(rows), window_name);
    xwd_write_colormap(out, dump, maxval, colors ? &*colors : nullptr);
    xwd_write_rows(out, dump_rows);
    pm_flush(out);
    return 0;
}
