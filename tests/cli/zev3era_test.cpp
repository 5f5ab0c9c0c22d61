// The built zev3era as scripts see it: its streams, its statuses and the file it writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "driver/version.hpp"
#include "testlib/module_builder.hpp"
#include "testlib/process.hpp"
#include "tools/resolver_text.hpp"

using namespace plk::test;

namespace {

// Each test gets a fresh folder holding four modules: m.plk, which resolves cleanly, and
// quote.plk, control.plk and legacy.plk, which the program must refuse. Tests run the built
// program inside that folder through `run`, then compare its status, both streams and the files
// left behind.
class Zev3era : public ::testing::Test {
  protected:
    void SetUp() override {
        // One object is reused for three files: only `unresolved` is replaced between writes, so
        // quote.plk and control.plk still export `_f` and differ from m.plk in their unresolved
        // symbols alone.
        ModuleContents module;
        module.exports = {"_f"};
        module.unresolved = {{"_host_mul", {4}, {}}, {"_host_scale", {}, {8}}};
        write_bytes(dir.file("m.plk"), extended_module(module));
        module.unresolved = {{"_a\"b", {4}, {}}};
        write_bytes(dir.file("quote.plk"), extended_module(module));
        // An octal escape ends after three digits, so the name holds a single ESC byte followed by
        // `[2Jb`.
        module.unresolved = {{"_a\033[2Jb", {4}, {}}};
        write_bytes(dir.file("control.plk"), extended_module(module));
        write_bytes(dir.file("legacy.plk"), legacy_module());
    }

    // Running inside the folder lets tests pass bare names, which the expected messages then
    // repeat exactly.
    RunResult run(const std::vector<std::string>& args) {
        std::vector<std::string> argv{resolver_binary()};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions options;
        options.cwd = dir.path();
        return run_program(argv, options);
    }

    TempDir dir;
};

}  // namespace

TEST_F(Zev3era, WritesTheTextOfTheModulesUnresolvedSymbols) {
    RunResult r = run({"-o", "out.c", "m.plk"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // The expected text comes from calling `resolver_text` directly, so this checks which names
    // reach it and in what order, not the wording of the text.
    EXPECT_EQ(read_text(dir.file("out.c")), plk::resolver_text({"_host_mul", "_host_scale"}));
}

// As the binutils: "-o -" is standard output (no file named "-"), "@file" the words of the file.
TEST_F(Zev3era, StandardOutputAndResponseFiles) {
    const std::string text = plk::resolver_text({"_host_mul", "_host_scale"});
    RunResult r = run({"-o", "-", "m.plk"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, text);
    EXPECT_FALSE(dir.exists("-"));
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the program reads it. The words are split by both a space and a newline.
    std::ofstream(dir.file("words")) << "-o out.c\nm.plk\n";
    r = run({"@words"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_text(dir.file("out.c")), text);

    RunOptions options;
    options.cwd = dir.path();
    // Writes to /dev/full fail for lack of space. The argument after the script becomes `$0`, and
    // `exec` replaces the shell, so the status is the program's own.
    RunResult full = run_program(
        {"/bin/sh", "-c", "exec \"$0\" -o - m.plk >/dev/full", resolver_binary()}, options);
    EXPECT_EQ(full.status, 254);
    EXPECT_EQ(full.err, "zev3era: cannot write standard output\n");
}

TEST_F(Zev3era, HelpOnStandardOutput) {
    RunResult r = run({"-h"});
    EXPECT_EQ(r.status, 0);
    // `rfind` from position 0 can match only at the start, so this pins the first line and leaves
    // the rest of the help free.
    EXPECT_EQ(r.out.rfind("Usage: zev3era -o output.c module.plk\n", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST_F(Zev3era, VersionOfTheProject) {
    RunResult r = run({"--version"});
    EXPECT_EQ(r.status, 0);
    // The same notice as the tool's.
    std::string tool = run_tool_binary({"--version"}).out;
    // Everything from the first space on must match; only the leading program name differs.
    EXPECT_EQ(r.out, "zev3era" + tool.substr(tool.find(' '))) << r.out;
}

// `--` ends the options, as with the binutils: a module whose name begins with a dash.
TEST_F(Zev3era, DoubleDashEndsTheOptions) {
    std::filesystem::copy_file(dir.file("m.plk"), dir.file("-m.plk"));
    RunResult r = run({"-o", "out.c", "--", "-m.plk"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_text(dir.file("out.c")), plk::resolver_text({"_host_mul", "_host_scale"}));
    // After `--` even `-o` counts as a module name, hence the complaint about two modules rather
    // than a missing argument.
    RunResult two = run({"-o", "out.c", "--", "-m.plk", "-o"});
    EXPECT_EQ(two.status, 255);
    EXPECT_EQ(two.err, "zev3era: more than one PLK module given (-h for help)\n");
}

TEST_F(Zev3era, EveryFailureHasItsMessageAndStatusAndWritesNothing) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // Mistakes in the command line give 255; failures with the files it names give 254.
    const Case cases[] = {
        {{}, 255, "zev3era: no PLK module name given (-h for help)\n"},
        {{"m.plk"}, 255, "zev3era: no output file name given (-h for help)\n"},
        {{"m.plk", "-o"}, 255, "zev3era: option `-o' requires an argument (-h for help)\n"},
        {{"-x", "-o", "out.c", "m.plk"}, 255, "zev3era: unknown option `-x' (-h for help)\n"},
        {{"-o", "out.c", "m.plk", "legacy.plk"},
         255,
         "zev3era: more than one PLK module given (-h for help)\n"},
        {{"-o", "out.c", "missing.plk"}, 254, "zev3era: missing.plk: No such file or directory\n"},
        {{"-o", "out.c", "."}, 254, "zev3era: .: Is a directory\n"},
        {{"-o", "out.c", "legacy.plk"}, 254, "zev3era: legacy.plk: not an extended PLK module\n"},
        {{"-o", "out.c", "quote.plk"}, 254, "zev3era: quote.plk: invalid symbol name `_a\"b'\n"},
        // Control bytes of names reach no terminal: shown as octal escapes.
        {{"-o", "out.c", "control.plk"},
         254,
         "zev3era: control.plk: invalid symbol name `_a\\033[2Jb'\n"},
        {{"-o", "out.c", "gone\r.plk"},
         254,
         "zev3era: gone\\015.plk: No such file or directory\n"},
        {{"-o", "no/out.c", "m.plk"}, 254, "zev3era: cannot open file `no/out.c' for writing\n"},
        {{"-o", "/dev/full", "m.plk"}, 254, "zev3era: cannot write file `/dev/full'\n"},
        {{"-o", "./m.plk", "m.plk"},
         254,
         "zev3era: output file `./m.plk' is the PLK module itself\n"},
    };
    // Kept for the end: the listing after each case compares names only and would miss an
    // overwritten m.plk, as the `./m.plk` case could cause.
    const std::string module = read_text(dir.file("m.plk"));
    for (const Case& c : cases) {
        RunResult r = run(c.args);
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        EXPECT_EQ(r.status, c.status) << line;
        EXPECT_EQ(r.err, c.message) << line;
        EXPECT_EQ(r.out, "") << line;
        // The cases share one folder, so checking after each one pins a stray output file on the
        // case that left it.
        EXPECT_EQ(dir.entries(),
                  (std::vector<std::string>{"control.plk", "legacy.plk", "m.plk", "quote.plk"}))
            << line;
    }
    EXPECT_EQ(read_text(dir.file("m.plk")), module);
}
