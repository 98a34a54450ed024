// The command line, the order of its checks, and the messages of a run.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support.h"

namespace {

// The help test looks for this text exactly as it stands, closing newline included, so a change to
// the synopsis in the program has to be made here too.
const std::string usage_line = "usage: toxwd [-pseudodepth n] [-directcolor] [pnmfile]\n";

// A 2 x 2 image whose four pixels are all different: red, green, blue and a dark grey. Its colours
// need a depth of at least 2, so a test that uses it with a smaller depth would get DirectColor
// instead of PseudoColor.
std::string four_colour_image() { return make_ppm(2, 2, 255, {255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9}, false); }

// A usage error: one line saying what was wrong (the argument as typed, with
// its value) and that -help lists every option, then the usage line; nothing
// on standard output.
TEST(CommandLine, UsageErrorsSayWhatWasWrongThenGiveTheUsageLine) {
    // A real, readable image, used in two ways below: as the word that "-colors" swallows as its
    // value, and as the file name after which a further argument is surplus.
    const std::string img = temp_file(make_pgm(1, 1, 255, {7}, false));
    using namespace pm_text;
    // Each pair holds the arguments and the whole of standard error they must give. The comparison
    // is exact, so text before or after the usage error fails the case as well.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-x"}, usage_error(usage_unknown_option, "-x")},
        {{"-p", "4"}, usage_error(usage_unknown_option, "-p")},  // one letter is too short to choose
        {{"-pseudodepth"}, usage_error(usage_no_value, "-pseudodepth")},
        {{"-colors"}, usage_error(usage_no_value, "-colors")},
        {{"-ps", "abc"}, usage_error(usage_not_number, "-ps abc")},
        {{"-colors", img}, usage_error(usage_not_number, ("-colors " + img).c_str())},
        {{"-ps", ""}, usage_error(usage_not_number, "-ps \"\"")},
        {{"-ps", "0"}, usage_error(usage_depth_range, "-ps 0")},
        {{"-ps", "17"}, usage_error(usage_depth_range, "-ps 17")},
        {{"-ps", "-3"}, usage_error(usage_depth_range, "-ps -3")},
        {{"-ps", "99999999999999999999"}, usage_error(usage_depth_range, "-ps 99999999999999999999")},
        {{"-directcolorx"}, usage_error(usage_unknown_option, "-directcolorx")},
        // a value after "=" is the value, even an empty one
        {{"--pseudodepth="}, usage_error(usage_not_number, "--pseudodepth=")},
        {{"--pseudodepth=0", img}, usage_error(usage_depth_range, "--pseudodepth=0")},
        {{"-ps=abc"}, usage_error(usage_not_number, "-ps=abc")},
        // options without a value take none
        {{"--directcolor=1"}, usage_error(usage_unknown_option, "--directcolor=1")},
        {{"-p=4"}, usage_error(usage_unknown_option, "-p=4")},
        {{"--"}, usage_error(usage_unknown_option, "--")},
        {{"-pseudodepth", "8", "-bogus", img}, usage_error(usage_unknown_option, "-bogus")},
        // options come first
        {{img, "-directcolor"}, usage_error(usage_surplus, "-directcolor", img.c_str())},
        {{img, img}, usage_error(usage_surplus, img.c_str(), img.c_str())},
        // what was typed, escaped like any text from outside
        {{"-\x1b[2J"}, usage_error(usage_unknown_option, "-\\x1b[2J")},
    };
    for (const auto& [args, err] : cases) {
        // A valid image waits on standard input, so the arguments alone can make the run fail. If
        // a bad argument were ignored, the run would go on to write a dump and the checks on
        // status and output would catch it.
        run_result r = run_toxwd(args, make_pgm(1, 1, 255, {7}, false));
        // Brackets keep the arguments apart in a failure message and make an empty one visible:
        // {"-ps", ""} is shown as [-ps][].
        std::string shown;
        for (const auto& a : args) shown += "[" + a + "]";
        EXPECT_EQ(r.status, 1) << shown;
        EXPECT_EQ(r.err, err) << shown;
        EXPECT_TRUE(r.out.empty()) << shown;
    }
}

// Reading stops at the first character that cannot belong to the number, so "4a" gives 4 and "12x"
// gives 12, while a leading blank or plus sign is accepted. Of repeated options the last one
// counts, whichever way each was spelled, and with no option the depth is 8.
TEST(CommandLine, DepthIsReadTheWayScanfReadsAnInteger) {
    // colour image of 4 colours: PseudoColor at any depth >= 2, header field 4 is the depth
    const std::vector<std::pair<std::vector<std::string>, std::uint32_t>> cases = {
        {{"-pseudodepth", "4"}, 4},  {{"-ps", "4a"}, 4},
        {{"-pseudo", " 12"}, 12},    {{"-ps", "+5"}, 5},
        {{"-ps", "16"}, 16},         {{"-ps", "3", "-ps", "6"}, 6},
        {{"--pseudodepth", "7"}, 7}, {{}, 8},
        {{"--pseudodepth=4"}, 4},    {{"-ps=5"}, 5},
        {{"--pseudo=12x"}, 12},      {{"--ps=3", "-ps", "6"}, 6},
    };
    for (const auto& [args, depth] : cases) {
        run_result r = run_toxwd(args, four_colour_image());
        ASSERT_EQ(r.status, 0) << r.err;
        dump_view d = parse_dump(r.out);
        // The depth is taken from the header of the dump. Every expected depth is 3 or more, so
        // the four colours fit and the visual class below must stay 3, PseudoColor; a 5 would mean
        // that the run fell back to DirectColor.
        EXPECT_EQ(d.field[f_pixmap_depth], depth);
        EXPECT_EQ(d.field[f_visual_class], 3u);
    }
}

TEST(CommandLine, DirectColorOptionAndItsAbbreviations) {
    for (const char* opt : {"-directcolor", "-di", "-dir", "--directcolor", "--di"}) {
        run_result r = run_toxwd({opt}, four_colour_image());
        ASSERT_EQ(r.status, 0) << opt << r.err;
        EXPECT_EQ(parse_dump(r.out).field[f_visual_class], 5u) << opt;
        // "-quiet" is not given here, so an empty standard error shows that the colour count,
        // which announces itself, was not run at all.
        EXPECT_EQ(r.err, "") << "no counting, no message";
    }
}

TEST(CommandLine, WindowNameIsTheArgumentAsTyped) {
    // The blank in the file name checks that the name reaches the dump as one unbroken piece.
    const std::string path = temp_file(make_pgm(2, 1, 255, {1, 2}, false), "name test.pgm");
    struct name_case {
        std::vector<std::string> args;
        feed how;
        std::string name;
    };
    // Without an argument the window is called "stdin", whether the input is a file or a pipe. An
    // explicit "-" is an argument like any other and stays "-".
    const name_case cases[] = {
        {{path}, feed::none, path}, {{"-di", path}, feed::none, path}, {{}, feed::file, "stdin"},
        {{}, feed::pipe, "stdin"},  {{"-"}, feed::pipe, "-"},
    };
    for (const auto& c : cases) {
        run_result r = run_toxwd(c.args, make_pgm(2, 1, 255, {1, 2}, false), c.how);
        ASSERT_EQ(r.status, 0) << r.err;
        dump_view d = parse_dump(r.out);
        EXPECT_EQ(d.name, c.name);
        // The header size covers the 100 fixed bytes of an XWD header, the name and its closing
        // zero byte: "stdin" gives 100 + 5 + 1 = 106, and "-" gives 102.
        EXPECT_EQ(d.field[f_header_size], 101 + c.name.size());
    }
}

TEST(CommandLine, UnopenableFileIsReported) {
    run_result r = run_toxwd({"/nonexistent/img.pgm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, failure_line(pm_text::cannot_open, "/nonexistent/img.pgm", std::strerror(ENOENT)) + "\n");
    EXPECT_TRUE(r.out.empty());
    // Opening a directory for reading succeeds on Linux and only reading from it fails, so this
    // takes another path than the missing file above. The user must still get the same kind of
    // message, with the reason for a directory.
    r = run_toxwd({temp_dir()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, failure_line(pm_text::cannot_open, temp_dir().c_str(), std::strerror(EISDIR)) + "\n");
}

TEST(CommandLine, BadInputNamesTheSourceAndLeavesStdoutEmpty) {
    for (feed how : {feed::file, feed::pipe}) {
        // The header takes 11 bytes and the raster only 10 of its 16, so the input ends after 21
        // bytes. Ten samples at 4 to a row fill rows 1 and 2 and half of row 3, hence the 21 and
        // the 3 in the expected message. File and pipe must report the same figures.
        run_result r = run_toxwd({}, "P5 4 4 255\n0123456789", how);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, failure_line(pm_text::truncated_raster, "stdin", 21ull, 3ull, 4u) + "\n");
        EXPECT_TRUE(r.out.empty());
    }
}

TEST(VisualChoice, ColourCountAtAndJustAboveTheLimit) {
    // 2^n colours fit; one more falls back to DirectColor with the two-line notice.
    std::vector<unsigned> rgb;
    // Five colours that differ only in red: 0, 10, 20, 30 and 40.
    for (unsigned i = 0; i < 5; ++i) rgb.insert(rgb.end(), {i * 10, 0, 0});
    const std::string five = make_ppm(5, 1, 255, rgb, false);
    // The first 12 samples are the first four of these colours, so the two images differ by just
    // the one colour that crosses the limit of depth 2.
    const std::string four = make_ppm(4, 1, 255, std::vector<unsigned>(rgb.begin(), rgb.begin() + 12), false);

    run_result r = run_toxwd({"-ps", "2"}, four);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "toxwd: computing colormap...\ntoxwd: 4 colors found\n");
    EXPECT_EQ(parse_dump(r.out).field[f_visual_class], 3u);

    r = run_toxwd({"-ps", "2"}, five);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "toxwd: computing colormap...\n"
              "toxwd: Too many colors - proceeding to write a 24-bit DirectColor\n"
              "toxwd: dump file.  If you want PseudoColor, try doing a 'tintcut 3'.\n"
              "toxwd: Or use -colors 4: the image reduced to 4 colours chosen for it, as PseudoColor.\n");
    EXPECT_EQ(parse_dump(r.out).field[f_visual_class], 5u);

    // The default depth of 8 has room for 256 colours, yet the colormap in the dump must hold just
    // the one the image uses. The message says "1 colors", with no special form for one.
    r = run_toxwd({}, make_ppm(1, 1, 255, {1, 2, 3}, true));
    EXPECT_EQ(r.err, "toxwd: computing colormap...\ntoxwd: 1 colors found\n");
    EXPECT_EQ(parse_dump(r.out).colours.size(), 1u);
}

TEST(VisualChoice, FamiliesChooseTheirVisual) {
    struct family_case {
        std::string image;
        std::vector<std::string> args;
        std::uint32_t visual;
    };
    // The classes are those of X11: 0 is StaticGray, 3 PseudoColor and 5 DirectColor. The format
    // of the file decides, not its pixels: the colour image below holds one grey pixel, 4 4 4, and
    // still gets PseudoColor. "-di" overrides the choice for bilevel and grey images too.
    const family_case cases[] = {
        {make_pbm(3, 1, {1, 0, 1}, true), {}, 0},       {make_pbm(3, 1, {1, 0, 1}, false), {}, 0},
        {make_pgm(1, 1, 9, {4}, true), {}, 0},          {make_pgm(1, 1, 9, {4}, false), {}, 0},
        {make_ppm(1, 1, 9, {4, 4, 4}, true), {}, 3},    {make_ppm(1, 1, 9, {4, 4, 4}, false), {}, 3},
        {make_pbm(3, 1, {1, 0, 1}, false), {"-di"}, 5}, {make_pgm(1, 1, 9, {4}, false), {"-di"}, 5},
    };
    for (const auto& c : cases) {
        run_result r = run_toxwd(c.args, c.image);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(parse_dump(r.out).field[f_visual_class], c.visual) << c.image.substr(0, 2);
    }
}

}  // namespace

namespace {

TEST(CommandLine, LibraryOptionsHelpVersionQuiet) {
    // The version, then the copyright and licence on one line.
    const std::string version = std::string("toxwd ") + TOXWD_VERSION_TEXT +
                                "\nCopyright (c) 2026 The toxwd developers. MIT License: free to use, copy, modify and "
                                "distribute; no warranty.\n";
    struct stop_case {
        std::vector<std::string> args;
        std::string out_starts;
    };
    // Help and version act as soon as they are reached, and nothing after them is looked at:
    // "-bogus" behind "-version" is no error, and the file behind "--help" need not exist. What
    // comes before them is still parsed, as "-ps 4" is here.
    const stop_case stops[] = {
        {{"-version"}, version},
        {{"--version"}, version},
        {{"-ve"}, version},
        {{"-quiet", "-version"}, version},
        {{"-di", "-version", "-bogus"}, version},
        {{"-help"}, "toxwd: convert"},
        {{"--help"}, "toxwd: convert"},
        {{"-he"}, "toxwd: convert"},
        {{"-ps", "4", "--help", "file-that-is-not-opened"}, "toxwd: convert"},
    };
    for (const auto& c : stops) {
        run_result r = run_toxwd(c.args);
        EXPECT_EQ(r.status, 0) << c.args[0];
        // A search backwards from position 0 can only match at the very start, so this tests for a
        // prefix; text may follow it.
        EXPECT_EQ(r.out.rfind(c.out_starts, 0), 0u) << c.args[0] << ": " << r.out;
        EXPECT_EQ(r.err, "") << c.args[0];
    }
    // The help lists every option on one screen (24 lines of 80 columns)
    // and leaves the rest to the manual page.
    const std::string help = run_toxwd({"--help"}).out;
    EXPECT_NE(help.find(usage_line), std::string::npos);
    // The newline and two blanks in front, and the blank behind, make the match an entry of the
    // option list. A mention of the option inside a sentence or an example does not count.
    for (const char* option : {"-pseudodepth n", "-colors n", "-nodither", "-directcolor", "-indexed", "-quiet",
                               "-version", "-help, --help"})
        EXPECT_NE(help.find(std::string("\n  ") + option + " "), std::string::npos) << option;
    std::size_t lines = 0;
    for (std::size_t at = 0, end; at < help.size(); at = end + 1, ++lines) {
        end = help.find('\n', at);
        EXPECT_LE(end - at, 80u) << help.substr(at, end - at);
    }
    EXPECT_LE(lines, 24u) << help;
    EXPECT_NE(help.find("man toxwd"), std::string::npos);
}

// The examples in the help run as shown (but for the viewer, which needs a
// display): each dump they write is there, of the image it is made from.
TEST(CommandLine, TheHelpsExamplesWork) {
    const std::string help = run_toxwd({"--help"}).out;
    const std::size_t from = help.find("\nExamples");
    ASSERT_NE(from, std::string::npos);
    // Commands are indented four spaces; one ending in "|" goes on below.
    std::vector<std::string> commands;
    std::string pending;
    // Starts on the line below the "Examples" heading. Lines indented by less than four blanks are
    // explanation and are skipped.
    for (std::size_t at = help.find('\n', from + 1) + 1, end; at < help.size(); at = end + 1) {
        end = help.find('\n', at);
        const std::string line = help.substr(at, end - at);
        if (line.rfind("    ", 0) != 0) continue;
        pending += line + "\n";
        if (line.back() == '|') continue;
        // Cuts off the viewer from " && xwud" on. A command without it is kept whole, since a
        // failed search gives the largest position and the substring then runs to the end.
        commands.push_back(pending.substr(0, pending.find(" && xwud")));
        pending.clear();
    }
    ASSERT_EQ(commands.size(), 4u) << help;
    // A folder with the files they name, and toxwd on the path.
    const std::string dir = temp_dir() + "/examples";
    // The link lets the examples call plain "toxwd" and still run the binary under test. Both
    // commands accept what is already there, so a folder left by an earlier run does no harm.
    ASSERT_EQ(
        run_child({"/bin/sh", "-c", "mkdir -p " + dir + "/bin && ln -sf " + TOXWD_BINARY + " " + dir + "/bin/toxwd"})
            .status,
        0);
    // The image goes in through standard input because its bytes could not be quoted safely in a
    // shell command. The assertion leaves only this lambda when it fails; the test itself goes on.
    auto put = [&](const std::string& name, int width) {
        std::vector<unsigned> rgb(3 * width, 40);
        const std::string image = make_ppm(width, 1, 255, rgb, false);
        ASSERT_EQ(run_child({"/bin/sh", "-c", "cat > " + dir + "/" + name}, {.how = feed::pipe, .input = image}).status,
                  0);
    };
    put("photo.ppm", 3);
    put("icon.ppm", 4);
    // Two images one after the other in a single file, 6 and 7 pixels wide. All four sources
    // differ in width (3, 4, 6, 7), so the width of a dump tells which image it was made from.
    ASSERT_EQ(run_child({"/bin/sh", "-c", "cat > " + dir + "/pages.pgm"},
                        {.how = feed::pipe,
                         .input = make_pgm(6, 1, 255, {1, 2, 3, 4, 5, 6}, false) +
                                  make_pgm(7, 1, 255, {1, 2, 3, 4, 5, 6, 7}, true)})
                  .status,
              0);
    for (const std::string& command : commands) {
        const run_result r = run_child({"/bin/sh", "-c", "cd " + dir + " && PATH=" + dir + "/bin:$PATH && " + command});
        // 127 is the shell's status for a command it cannot find. Whether the commands did their
        // work is judged from the dumps below.
        EXPECT_NE(r.status, 127) << command << r.err;
    }
    const std::pair<const char*, std::uint32_t> dumps[] = {
        {"photo.xwd", 3}, {"photo256.xwd", 3}, {"icon.xwd", 4}, {"page1.xwd", 6}, {"page2.xwd", 7},
    };
    for (const auto& [name, width] : dumps) {
        const std::string dump = read_file(dir + "/" + name);
        // The fixed part of the header is 100 bytes, so a shorter or empty file is stopped here,
        // before it is parsed.
        ASSERT_GE(dump.size(), 100u) << name;
        EXPECT_EQ(parse_dump(dump).field[f_pixmap_width], width) << name;
    }
}

TEST(CommandLine, QuietSilencesMessagesButNotErrors) {
    const std::string colour = make_ppm(2, 1, 255, {1, 2, 3, 4, 5, 6}, false);
    run_result loud = run_toxwd({}, colour);
    for (const char* q : {"-quiet", "--quiet", "-qu"}) {
        // Three colours at depth 1, which holds two, force the fallback to DirectColor. Its long
        // notice must be silenced too, and the run still succeeds.
        run_result r = run_toxwd({q, "-ps", "1"}, make_ppm(3, 1, 255, {1, 0, 0, 2, 0, 0, 3, 0, 0}, false));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "") << q;
        // Here "-quiet" comes last and the depth given is the default, so the dump must equal the
        // one of the loud run byte for byte.
        r = run_toxwd({"-ps", "8", q}, colour);
        EXPECT_EQ(r.out, loud.out);
        EXPECT_EQ(r.err, "");
    }
    // The input ends right after its 11-byte header, so the missing data is reported for row 1.
    run_result bad = run_toxwd({"-quiet"}, "P5 1 1 255\n");
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, failure_line(pm_text::truncated_raster, "stdin", 11ull, 1ull, 1u) + "\n");
    bad = run_toxwd({"-quiet", "-bogus"});
    EXPECT_EQ(bad.err, usage_error(pm_text::usage_unknown_option, "-bogus"));
    // the library's own options may follow the file name; the program's may not
    run_result late = run_toxwd({temp_file(colour), "-quiet"});
    EXPECT_EQ(late.status, 0);
    EXPECT_EQ(late.err, "");
    const std::string named = temp_file(colour);
    // "-quiet" after the file name is accepted, so the complaint must be about "-di" and not about
    // the first argument behind the name.
    bad = run_toxwd({named, "-quiet", "-di"});
    EXPECT_EQ(bad.err, usage_error(pm_text::usage_surplus, "-di", named.c_str()));
}

// A run with a pseudo-terminal as standard output and the file at
// `input_path` as standard input: its status, its standard error, and what
// the terminal showed.
struct terminal_run {
    // While this is false the other fields mean nothing, and the caller skips the test instead of
    // failing it.
    bool opened = false;  // a pseudo-terminal could be had
    // Stays -1 if the fork or the wait fails or a signal ends the program, so such a run can never
    // pass for an expected status of 0 or 1.
    int status = -1;
    std::string err, shown;
};

terminal_run run_on_terminal(const std::vector<std::string>& args, const std::string& input_path) {
    terminal_run r;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    // The terminal's side can be opened only after it has been granted and unlocked. O_NOCTTY
    // keeps it from becoming the controlling terminal of the test process.
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return r;
    const char* name = ::ptsname(master);
    const int terminal = name != nullptr ? ::open(name, O_RDWR | O_NOCTTY) : -1;
    if (terminal < 0) return r;
    r.opened = true;
    const std::string err_path = temp_file("", "terminal-err");
    std::vector<std::string> argv = toxwd_argv(args);
    std::vector<char*> c_argv;
    // The pointers lead into the strings of argv, which must therefore stay unchanged until the
    // exec. The list is built before the fork, so the child has nothing to allocate.
    for (std::string& a : argv) c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open(input_path.c_str(), O_RDONLY);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_TRUNC);
        // Standard error goes to a file to keep it apart from what the terminal shows. The child
        // leaves through _exit, so it neither flushes buffers copied from the parent nor runs its
        // exit handlers; 126 and 127 are statuses that no case expects.
        if (in < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(terminal, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
        ::close(master);
        ::execv(c_argv[0], c_argv.data());
        ::_exit(127);
    }
    ::close(terminal);
    // The terminal's end reads what the program showed until the program
    // closes its side (EIO).
    char buffer[4096];
    // The parent has to close its own copy of the terminal before this loop, or the read would go
    // on waiting after the program has ended. Only an interrupted read is tried again.
    for (;;) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n > 0)
            r.shown.append(buffer, static_cast<std::size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    ::close(master);
    // The wait comes after the reading: a program that fills the terminal's buffer stops until
    // someone reads, and waiting for it first could hang both.
    int wstatus = 0;
    if (pid > 0 && ::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    r.err = read_file(err_path);
    std::remove(err_path.c_str());
    return r;
}

// A dump is never written to a terminal: the run is refused, before any
// input is read, with one line. The help and the version are for reading,
// and are shown there; a usage error is still a usage error.
TEST(CommandLine, ADumpIsNotWrittenToATerminal) {
    const std::string image = temp_file(make_pgm(2, 2, 255, {1, 2, 3, 4}, false), "for-terminal.pgm");
    const std::string refused = failure_line(pm_text::output_terminal) + "\n";
    struct terminal_case {
        std::vector<std::string> args;
        int status;
        std::string err;
        std::string shown_starts;  // what the terminal shows first; empty: nothing at all
    };
    // A readable image is on standard input in every case, so a refusal cannot come from missing
    // input.
    const terminal_case cases[] = {
        {{}, 1, refused, ""},
        {{image}, 1, refused, ""},
        {{"-directcolor", "/nonexistent/image.pgm"}, 1, refused, ""},  // refused before it is opened
        {{"-bogus"}, 1, usage_error(pm_text::usage_unknown_option, "-bogus"), ""},
        {{"-help"}, 0, "", "toxwd: convert"},
        {{"--help", image}, 0, "", "toxwd: convert"},
        {{"-version"}, 0, "", "toxwd "},
    };
    for (const terminal_case& c : cases) {
        std::string what;
        for (const auto& a : c.args) what += "[" + a + "]";
        const terminal_run r = run_on_terminal(c.args, image);
        if (!r.opened) GTEST_SKIP() << "no pseudo-terminal can be opened here";
        EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
        EXPECT_EQ(r.err, c.err) << what;
        // Only the start is compared, because a terminal turns each newline into a carriage return
        // and a newline, and the full text would not match.
        if (c.shown_starts.empty())
            EXPECT_EQ(r.shown, "") << what;
        else
            EXPECT_EQ(r.shown.rfind(c.shown_starts, 0), 0u) << what << ": " << r.shown.substr(0, 80);
    }
}

}  // namespace
