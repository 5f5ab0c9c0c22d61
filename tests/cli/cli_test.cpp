// The built tool as scripts see it: bytes on its streams, exit statuses, files left behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "testlib/file_text.hpp"
#include "testlib/process.hpp"

using namespace plk::test;

namespace {

// The version is the project's (PLK_VERSION, given by the build to every target).
const char* const help_text =
    "ruz3iva version " PLK_VERSION
    "\n"
    "Usage: ruz3iva [-o output.plk] [options] [object-files] [ld-options]\n"
    "   or: ruz3iva -1 output.plk symbol input.o [input2.o ... -lgcc -lc]\n"
    "Create a dynamically-loadable executable module for ZORVA\n"
    "\n"
    "-o output.plk\tDefine the name of output PLK file\n"
    "-P module.plk\tSpecify dependency module (cumulative)\n"
    "-I import.a\tCreate an import library for given PLK file\n"
    "-Y import.a\tCreate an autoresolved import library for given PLK file\n"
    "-D description\tSet module description string\n"
    "-E prefix\tExport only symbols that start with <prefix> (cumulative)\n"
    "-X prefix\tExclude symbols that start with <prefix> (cumulative)\n"
    "-U\t\tAllow unresolved symbols in PLK file\n"
    "-V\t\tVerbose output (minimal output by default)\n"
    "-g\t\tWrite debugging information to output.plk.debug\n"
    "--show-dep\tShow dependencies for specified module\n"
    "--show-exp\tShow symbols exported by the PLK module\n"
    "--show-unres\tShow unresolved symbols in the PLK module\n"
    "[ld-options]\tAny other options are passed unchanged to ld\n"
    "\n"
    "-1\t\tSwitch into legacy mode (disables all other options)\n"
    "\n"
    "You should provide appropriate environment at load-time for unresolved modules.\n";

// Legacy mode calls itself derure in its texts, whether it was entered by the program's name or by
// -1.
const char* const usage_line = "Usage: derure output.plk symbol input.o [input2.o ... -lgcc -lc]\n";

// A run folder with a stand-in linker that writes each argument, NUL-ended, to "args", prints
// a line of its own and ends as its body says.
struct ToolRun {
    TempDir dir;
    RunOptions options;

    // The default status 7 differs from the 0, 1 and 255 that the tool itself ends with in these
    // tests, so a 7 shows that the linker ran and that its status was passed on.
    explicit ToolRun(const std::string& linker_ending = "exit 7") {
        // Relative names such as args, plk_tmp.o and m.plk all land in this run's own temporary
        // folder, which is also the library directory expected after -L.
        options.cwd = dir.path();
        options.env["PLK_LD_LIBRARY_PATH"] = dir.path();
        options.env["ZVDIR"] = std::nullopt;
        options.env["PLK_SC"] = std::nullopt;
        // Each argument is ended by a zero byte, which no argument can contain, so blanks and
        // newlines inside a name survive. The ending comes last because it may exit or kill the
        // script, and args must be written by then.
        write_script(
            dir.file("fake ld"),
            "#!/bin/sh\nprintf '%s\\0' \"$@\" > args\necho linker-ran\n" + linker_ending + "\n");
        // The blank in the name shows that the setting is split with quotes honoured.
        options.env["PLK_LD"] = "'" + dir.file("fake ld") + "'";
    }

    // The options are read at each call, so a test can change the environment between two runs of
    // one ToolRun.
    RunResult tool(const std::vector<std::string>& args) { return run_tool_binary(args, options); }

    // The args file stays in the folder, so with several runs in one ToolRun this tells whether
    // any of them has linked so far.
    bool linker_ran() const { return dir.exists("args"); }

    // What the linker received behind its fixed front of nine words.
    std::vector<std::string> linker_arguments() const {
        // The result holds every word in the file, the fixed front included, so tests compare it
        // with fixed_front() followed by their own words.
        std::string text = read_text(dir.file("args"));
        std::vector<std::string> words;
        size_t start = 0;
        // Each zero byte closes one word: "a\0b\0" gives "a" and "b", and two zero bytes in a row
        // give an empty word. Bytes behind the last zero byte are dropped.
        for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
            words.push_back(text.substr(start, end - start));
        return words;
    }

    std::vector<std::string> fixed_front() const {
        return {"-X", "-S", "-r", "-o", "plk_tmp.o", "-L", dir.path(), "-T", "plk.ld"};
    }
};

}  // namespace

// Help wins wherever it stands: neither the object file before it nor the -E without its argument
// behind it changes the result. The status is 255 although nothing goes to the error stream.
TEST(Cli, HelpTextGoesToStandardOutput) {
    ToolRun run;
    for (const char* option : {"-h", "--help"}) {
        RunResult r = run.tool({"a.o", option, "-E"});
        EXPECT_EQ(r.status, 255) << option;
        EXPECT_EQ(r.out, help_text) << option;
        EXPECT_EQ(r.err, "") << option;
    }
    EXPECT_FALSE(run.linker_ran());
}

// Even -h fails without the directory, and with status 1 rather than the 255 of a usage message.
TEST(Cli, MissingLibraryDirectoryComesBeforeEverything) {
    ToolRun run;
    run.options.env["PLK_LD_LIBRARY_PATH"] = std::nullopt;
    // The first element spells out its type because the braced lists after it give the compiler
    // nothing to deduce one from. The last is an empty command line.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-h"}, {"-o", "m.plk", "a.o"}, {}}) {
        RunResult r = run.tool(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: neither PLK_LD_LIBRARY_PATH nor ZVDIR are set in environment\n");
    }
    EXPECT_FALSE(run.linker_ran());
}

// Legacy mode is entered in two ways, by a program name of derure and by -1 as the first word. A
// request for help and a command line with too few words get the same line on standard output.
TEST(Cli, LegacyUsageLine) {
    ToolRun run;
    std::string legacy = run.dir.file("derure");
    ASSERT_EQ(symlink(tool_binary().c_str(), legacy.c_str()), 0);
    const std::vector<std::vector<std::string>> cases = {
        {legacy, "-h"},
        {tool_binary(), "-1", "out.plk", "_sym"},
    };
    for (const auto& argv : cases) {
        // Each case is a whole command line, program included, because the first must start the
        // tool through the link.
        RunResult r = run_program(argv, run.options);
        EXPECT_EQ(r.status, 255) << argv[0];
        EXPECT_EQ(r.out, usage_line) << argv[0];
        EXPECT_EQ(r.err, "") << argv[0];
    }
}

TEST(Cli, IncompleteCommandLinesAreRefused) {
    const std::string program = tool_binary();
    // A trailing -o is reported as a missing output name, while a trailing -X is reported as
    // lacking its argument. In the third case -1 is not the first word, so it does not switch to
    // legacy mode and the message keeps the tool's own name. A word like x.c does not count as an
    // object file.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, program + ": no output file name given (-h for help)\n"},
        {{"a.o", "-o"}, program + ": no output file name given (-h for help)\n"},
        {{"out.plk", "-1", "a.o"}, program + ": no output file name given (-h for help)\n"},
        {{"-o", "m.plk", "x.c"}, program + ": no object file(s) given (-h for help)\n"},
        {{"-I", "imp.a"}, program + ": no PLK module name given (-h for help)\n"},
        {{"-1", "out.plk", "_sym", "x.c"}, "derure: no object file(s) given (-h for help)\n"},
        {{"-o", "m.plk", "a.o", "-X"},
         program + ": option `-X' requires an argument (-h for help)\n"},
    };
    for (const auto& [args, message] : cases) {
        // A fresh folder for each case, so that the args file and the folder listing speak of this
        // case alone.
        ToolRun run;
        RunResult r = run.tool(args);
        std::string label = testing::PrintToString(args);
        EXPECT_EQ(r.status, 255) << label;
        EXPECT_EQ(r.err, message) << label;
        EXPECT_EQ(r.out, "") << label;
        EXPECT_FALSE(run.linker_ran()) << label;
        EXPECT_EQ(run.dir.entries(), std::vector<std::string>{"fake ld"}) << label;
    }
}

// Tool and linker write to the same stream. An echo still held in the tool's buffer while the
// linker ran would come out after "linker-ran".
TEST(Cli, VerboseEchoPrecedesTheLinkersOwnOutput) {
    ToolRun run;
    RunResult r = run.tool({"-V", "-o", "m.plk", "a.o", "-lc"});
    // The linker setting is echoed as written, its quotes included, and a blank follows the last
    // word.
    EXPECT_EQ(r.out, run.options.env["PLK_LD"].value() + " -X -S -r -o plk_tmp.o -L " +
                         run.dir.path() + " -T plk.ld a.o -lc \nlinker-ran\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 7);  // the linker's own status, nothing added
}

TEST(Cli, ImportOnlyRunEchoesButDoesNotLink) {
    ToolRun run;
    RunResult r = run.tool({"-V", "-I", "imp.a", "old.plk"});
    // Only the first line is compared, newline included. Without a newline, npos + 1 wraps to 0
    // and the empty string fails the comparison.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), run.options.env["PLK_LD"].value() +
                                                         " -X -S -r -o plk_tmp.o -L " +
                                                         run.dir.path() + " -T plk.ld old.plk \n");
    EXPECT_FALSE(run.linker_ran());
}

// No a.o exists and no module is named with -P, yet the run ends with 0 and prints no error: the
// show option turns what would be a link request into a listing.
TEST(Cli, ShowModeSkipsValidationAndLink) {
    ToolRun run;
    RunResult r = run.tool({"--show-exp", "-o", "x", "a.o"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(run.linker_ran());
}

TEST(Cli, FileNamesReachTheLinkerAsOneWordEach) {
    ToolRun run("exit 1");
    // These names hold blanks, quotes, a newline, a wildcard, a leading dash and shell commands.
    // Passed through a shell unquoted, several would be split, expanded or executed.
    const std::vector<std::string> names = {
        "a b.o",    "x;touch pwned.o", "$(touch pwned).o", "`touch pwned`.o",
        "q'uote.o", "new\nline.o",     "-leading.o",       "back\\slash.o",
        "*.o",      "\"dq\".o"};
    std::vector<std::string> args = {"-o", "m.plk"};
    args.insert(args.end(), names.begin(), names.end());
    RunResult r = run.tool(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> expected = run.fixed_front();
    expected.insert(expected.end(), names.begin(), names.end());
    EXPECT_EQ(run.linker_arguments(), expected);
    // The two substitutions would create pwned and the one behind the semicolon pwned.o, so both
    // names are checked.
    EXPECT_FALSE(run.dir.exists("pwned"));
    EXPECT_FALSE(run.dir.exists("pwned.o"));
}

TEST(Cli, LinkerThatCannotRunOrDies) {
    struct Case {
        std::string linker;  // empty: the folder's stand-in linker, killed by a signal
        int status;
        std::string err;
    };
    // The first three cannot be started: a missing path, an unknown name followed by options, and
    // an empty word. Their message says "ld" whatever the setting was. The last is started and
    // dies, and its status is 128 plus the signal number: 128 + 9 = 137.
    const Case cases[] = {
        {"/nonexistent/i586-ld", 255, "ld: No such file or directory\n"},
        {"plk-no-such-linker --oformat pe-i386", 255, "ld: No such file or directory\n"},
        {"''", 255, "ld: No such file or directory\n"},
        {"", 137, "ld: terminated by signal 9\n"},
    };
    for (const Case& c : cases) {
        // The script kills its own shell, whose process id is $$. The body matters only in the
        // last case, as the others replace the setting that leads to it.
        ToolRun run("kill -9 $$");
        if (!c.linker.empty()) run.options.env["PLK_LD"] = c.linker;
        RunResult r = run.tool({"-o", "m.plk", "a.o"});
        EXPECT_EQ(r.status, c.status) << c.linker;
        EXPECT_EQ(r.err, c.err) << c.linker;
        EXPECT_FALSE(run.dir.exists("m.plk")) << c.linker;
    }
}

TEST(Cli, FailedFirstLinkLeavesStaleAssemblyText) {
    ToolRun run;
    for (const char* name : {"plk_tmp.o", "plk_tmp.s"})
        std::ofstream(run.dir.file(name)) << "stale";
    RunResult r = run.tool({"-o", "m.plk", "a.o"});
    EXPECT_EQ(r.status, 7);
    EXPECT_TRUE(run.linker_ran());
    // plk_tmp.o is cleared for the linker; the cleanup is armed only once the linker output has
    // been opened, so the stale plk_tmp.s stays.
    EXPECT_FALSE(run.dir.exists("plk_tmp.o"));
    EXPECT_EQ(read_text(run.dir.file("plk_tmp.s")), "stale");
    EXPECT_FALSE(run.dir.exists("m.plk"));
}

// What --version prints after its first line.
const char* const version_notice =
    "Copyright (C) 2026 the ruz3iva developers\n"
    "You may redistribute this program under the terms of the MIT licence.\n"
    "This program has absolutely no warranty.\n";

// The option counts only when it is the sole word after response files are expanded. It then works
// without the library directory, which -h does not. Beside other words it goes to the linker,
// whether first or last.
TEST(Cli, VersionAloneNeedsNoSettingsAndIsAWordForTheLinkerElsewhere) {
    ToolRun run;
    run.options.env["PLK_LD_LIBRARY_PATH"] = std::nullopt;
    std::ofstream(run.dir.file("version.rsp")) << " --version\n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version"}, {"@version.rsp"}}) {
        RunResult r = run.tool(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // Position 0 means the output starts with the version line. The test stops here on failure
        // because the next check cuts the text at that line's newline.
        ASSERT_EQ(r.out.find("ruz3iva " PLK_VERSION "\n"), 0u) << r.out;
        // After the version line: the copyright, the licence and the warranty, as the binutils.
        EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), version_notice) << r.out;
    }

    // The runs below do link, so the directory has to be set again.
    run.options.env["PLK_LD_LIBRARY_PATH"] = run.dir.path();
    const std::vector<std::string> elsewhere[] = {
        {"-o", "m.plk", "a.o", "--version"},
        {"--version", "a.o", "-o", "m.plk"},
    };
    for (const auto& args : elsewhere) {
        RunResult r = run.tool(args);
        EXPECT_EQ(r.status, 7) << r.err;
        // The script overwrites args on each run, so these are the words of this run and not of
        // the one before.
        std::vector<std::string> received = run.linker_arguments();
        EXPECT_NE(std::find(received.begin(), received.end(), "--version"), received.end());
    }
    // The legacy syntax takes it as its output name.
    RunResult legacy = run.tool({"-1", "--version", "_sym", "a.o"});
    EXPECT_EQ(legacy.status, 7) << legacy.err;
}

// Response files are read before any option: what they hold acts as if typed in their place.
TEST(Cli, ResponseFilesActAsTheirWordsInTheirPlace) {
    struct Case {
        const char* what;
        std::string file_text;
        std::vector<std::string> args;
        std::vector<std::string> linker_gets;  // behind the fixed front
    };
    // Options of the tool are consumed, so only object files and linker words are left: from "-E
    // _mx_ -o m.plk", "-P dep.plk" and "a.o", just a.o goes on. A newline separates words as a
    // blank does, and quotes keep a blank inside one. A -1 that opens the file counts as the first
    // word. A response file that does not exist stays an ordinary word.
    const Case cases[] = {
        {"tool options", "-E _mx_ -o m.plk\n-P dep.plk a.o", {"@args.rsp", "-lc"}, {"a.o", "-lc"}},
        {"a quoted name", "-o m.plk 'my obj.o' \"x y.a\"", {"@args.rsp"}, {"my obj.o", "x y.a"}},
        {"legacy syntax", "out.plk _sym a.o", {"-1", "@args.rsp", "-lc"}, {"a.o", "-lc"}},
        {"legacy syntax inside", "-1 out.plk _sym a.o", {"@args.rsp"}, {"a.o"}},
        {"a missing file", "", {"-o", "m.plk", "a.o", "@gone.rsp"}, {"a.o", "@gone.rsp"}},
    };
    for (const Case& c : cases) {
        ToolRun run;
        // Empty text means that no file is written; the one case that has it names gone.rsp, which
        // must not exist.
        if (!c.file_text.empty()) std::ofstream(run.dir.file("args.rsp")) << c.file_text;
        RunResult r = run.tool(c.args);
        EXPECT_EQ(r.status, 7) << c.what << ": " << r.err;
        // The front is the same in legacy mode, so one expectation serves all the cases.
        std::vector<std::string> expected = run.fixed_front();
        expected.insert(expected.end(), c.linker_gets.begin(), c.linker_gets.end());
        EXPECT_EQ(run.linker_arguments(), expected) << c.what;
    }
}

// The -V itself comes from the file, and the echo shows a.o and b.o where @args.rsp stood, ahead
// of the -lc typed behind it.
TEST(Cli, VerboseEchoShowsTheExpandedCommand) {
    ToolRun run;
    std::ofstream(run.dir.file("args.rsp")) << "-V -o m.plk\na.o b.o\n";
    RunResult r = run.tool({"@args.rsp", "-lc"});
    EXPECT_EQ(r.out, run.options.env["PLK_LD"].value() + " -X -S -r -o plk_tmp.o -L " +
                         run.dir.path() + " -T plk.ld a.o b.o -lc \nlinker-ran\n");
    EXPECT_EQ(r.status, 7);
}

// Unlike a missing response file, which is passed on as a word, this one exists and would expand
// without end. The depth limit of 32 stops it while the words are still being gathered, so no
// linker runs and the folder keeps just its two starting files.
TEST(Cli, ResponseFileThatNamesItselfIsRefusedBeforeAnythingRuns) {
    ToolRun run;
    std::ofstream(run.dir.file("loop.rsp")) << "a.o @loop.rsp\n";
    RunResult r = run.tool({"-o", "m.plk", "@loop.rsp"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, tool_binary() +
                         ": response file `loop.rsp' is nested more than 32 deep (does a file "
                         "name itself?)\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(run.linker_ran());
    EXPECT_EQ(run.dir.entries(), (std::vector<std::string>{"fake ld", "loop.rsp"}));
}
