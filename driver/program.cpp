/*
 * Builds the program's description for the image library: name, help text, version and licence.
 * The build supplies the version, and compilation stops without it. toxwd_run asks for the
 * description when it starts the library.
 */
#include "driver/program.h"

#include <string>

#ifndef TOXWD_VERSION
#error "TOXWD_VERSION must be defined by the build"
#endif

// The text is put together on the first call and reused afterwards. Its limits are typed by hand,
// so a change to the ranges in parse_depth or parse_colours, or to the default depth of 8, must be
// repeated here.
const pm_program& toxwd_program() {
    // One screenful; the manual page has the rest.
    static const std::string help =
        std::string(toxwd_name) + ": convert a PBM, PGM, PPM or PAM image to an X window dump (XWD version 7)\n" +
        "usage: " + toxwd_name + " " + toxwd_usage + "\n" +
        "\n"
        "Converts pnmfile, or standard input (none or \"-\"), to a dump on standard output.\n"
        "\n"
        "  -pseudodepth n   depth of colormapped dumps, 1 to 16 (default 8)\n"
        "  -colors n        reduce a colour image of more than n colours (2 to 65536)\n"
        "                   to PseudoColor over a colormap chosen for it\n"
        "  -nodither        with -colors: the nearest colour, without error diffusion\n"
        "  -directcolor     write 24-bit DirectColor whatever the image\n"
        "  -indexed         write greys and bilevel images as PseudoColor, not StaticGray\n"
        "  -quiet           no informational messages; errors are still shown\n"
        "  -version         print the version and exit\n"
        "  -help, --help    print this help and exit\n"
        "Options come before pnmfile, may be shortened to two letters after the hyphen\n"
        "(-ps 4) and may take two hyphens and \"=\" (--pseudodepth=4).\n"
        "\n"
        "Examples (xwud, the viewer, is in the package x11-apps):\n"
        "    toxwd photo.ppm > photo.xwd && xwud -in photo.xwd\n"
        "    toxwd -colors 256 photo.ppm > photo256.xwd\n"
        "    cat icon.ppm | toxwd --pseudodepth=4 > icon.xwd\n"
        "    i=1; while toxwd > page$i.xwd; do i=$((i+1)); done < pages.pgm\n"
        "\n"
        "PAM tuple types, visuals, messages and the rest: man toxwd\n";
    // c_str() points into the buffer of help, so help is static too and stays unchanged: a plain
    // local string would be gone after the return.
    static const pm_program program{toxwd_name, help.c_str(), TOXWD_VERSION, toxwd_licence};
    return program;
}
