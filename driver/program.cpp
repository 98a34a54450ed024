#include "driver/program.h"

#include <string>

#ifndef TOXWD_VERSION
#error "TOXWD_VERSION must be defined by the build"
#endif

const pm_program& toxwd_program() {
    static const std::string help = std::string(toxwd_name) +
                                    ": convert a PBM, PGM, PPM or PAM image to an X window dump (XWD version 7)\n" +
                                    "usage: " + toxwd_name + " " + toxwd_usage + "\n" +
                                    "\n"
                                    "Reads the image from pnmfile, or from standard input when it is absent or \"-\",\n"
                                    "and writes the dump to standard output. Errors are one line on standard error,\n"
                                    "with control bytes, backslashes and characters that reorder a line in file\n"
                                    "names and header text shown as escapes (\\n, \\x1b, \\\\, \\u202e).\n"
                                    "Only the first image of a file is converted; a notice says when more follow,\n"
                                    "and from a file on standard input the next run reads the next image.\n"
                                    "A file found changed while it is read ends the run with status 1.\n"
                                    "\n"
                                    "  -pseudodepth n   depth of colormapped dumps, 1 to 16 (default 8): a colour\n"
                                    "                   image of at most 2^n colours becomes PseudoColor, and\n"
                                    "                   greys are scaled to 2^n levels\n"
                                    "  -colors n        reduce a colour image of more than n colours (2 to 65536)\n"
                                    "                   to a colormap of at most n chosen for it, PseudoColor at\n"
                                    "                   depth 8 up to 256 colours, else the smallest depth that\n"
                                    "                   holds n (instead of DirectColor); with -indexed, greys of\n"
                                    "                   more than n levels too\n"
                                    "  -nodither        with -colors: the nearest colour for every pixel, without\n"
                                    "                   Floyd-Steinberg error diffusion\n"
                                    "  -directcolor     write 24-bit DirectColor whatever the image\n"
                                    "  -indexed         write grey and bilevel images as PseudoColor over a grey\n"
                                    "                   map rather than StaticGray, for readers that lack StaticGray\n"
                                    "  -quiet           no informational messages; errors are still shown\n"
                                    "  -version         print the version and exit\n"
                                    "  -help, --help    print this help and exit\n"
                                    "\n"
                                    "Options come before pnmfile; only -quiet, -version and -help may stand anywhere.\n"
                                    "Each may be shortened to any prefix of at least two letters after the hyphen\n"
                                    "(-ps, -co, -no, -di, -in, -qu) and may be written with two hyphens\n"
                                    "(--directcolor);\n"
                                    "a value may also follow after \"=\" (--pseudodepth=4).\n"
                                    "\n"
                                    "PAM tuple types read, and what each becomes:\n"
                                    "  BLACKANDWHITE    bilevel at maxval 1; greyscale of its maxval above 1\n"
                                    "  GRAYSCALE        greyscale\n"
                                    "  RGB              colour\n"
                                    "  CMYK             colour: red = round((maxval-C)*(maxval-K)/maxval), likewise\n"
                                    "                   green from M and blue from Y (naive, no colour profile)\n"
                                    "  any of these with _ALPHA: the same, the alpha channel dropped\n"
                                    "  no TUPLTYPE      greyscale at depth 1, colour at depth 3\n"
                                    "\n"
                                    "Examples:\n"
                                    "  convert a file, and look at the dump (xwud is in the package x11-apps):\n"
                                    "    toxwd photo.ppm > photo.xwd && xwud -in photo.xwd\n"
                                    "  a photograph as PseudoColor, with 256 colours chosen for it:\n"
                                    "    toxwd -colors 256 photo.ppm > photo256.xwd\n"
                                    "  from a pipe, with at most 16 colours in the colormap:\n"
                                    "    cat icon.ppm | toxwd --pseudodepth=4 > icon.xwd\n"
                                    "  every .ppm file in and below this folder, two at a time:\n"
                                    "    find . -name '*.ppm' -print0 |\n"
                                    "      xargs -0 -P 2 -n 1 sh -c 'toxwd -quiet \"$1\" > \"${1%.*}.xwd\"' sh\n"
                                    "  one dump for each image of a file (the last run finds its end):\n"
                                    "    i=1; while toxwd > page$i.xwd; do i=$((i+1)); done < pages.pgm\n";
    static const pm_program program{toxwd_name, help.c_str(), TOXWD_VERSION, toxwd_licence};
    return program;
}
