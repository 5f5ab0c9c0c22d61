// What the three programs share around their argument loops: help that cannot be written fails
// as any standard output does, and a word of the command line shows in a message with its
// control bytes escaped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testlib/files.hpp"
#include "testlib/process.hpp"

using namespace plk::test;

namespace {

TEST(ProgramFrame, HelpAndEchoedWordsAlike) {
    TempDir dir;
    RunOptions options;
    options.cwd = dir.path();
    options.env["PLK_LD_LIBRARY_PATH"] = dir.path();
    options.env["ZVDIR"] = std::nullopt;
    // A response file that names itself: the message echoes its name.
    const std::string looping = "r\x01";
    ASSERT_TRUE(write_file(dir.file(looping), std::vector<uint8_t>{'@', 'r', 0x01}));
    const std::string tool = tool_binary();
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string out;  // where standard output goes: "" a pipe the test reads, or a path
        int status;
        std::string err;
    } cases[] = {
        {tool, {"-h"}, "/dev/full", 254, tool + ": cannot write standard output\n"},
        {resolver_binary(), {"-h"}, "/dev/full", 254, "zev3era: cannot write standard output\n"},
        {dump_binary(), {"-h"}, "/dev/full", 254, "plkdump: cannot write standard output\n"},
        {tool,
         {"@" + looping},
         "",
         255,
         tool +
             ": response file `r\\001' is nested more than 32 deep (does a file name itself?)\n"},
        {resolver_binary(),
         {"-\x1b[2J"},
         "",
         255,
         "zev3era: unknown option `-\\033[2J' (-h for help)\n"},
        {dump_binary(),
         {"-\x1b[2J"},
         "",
         255,
         "plkdump: unknown option `-\\033[2J' (-h for help)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program + " " + c.args[0] + " > " + c.out);
        std::vector<std::string> argv = {
            "/bin/sh", "-c", c.out.empty() ? "exec \"$0\" \"$@\"" : "exec \"$0\" \"$@\" > " + c.out,
            c.program};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = run_program(argv, options);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
