/*
 * Checks that the process helper runs a command in a chosen folder with an added variable, and
 * returns status, output and errors separately.
 */
#include <gtest/gtest.h>

#include "testlib/process.hpp"

using namespace plk::test;

TEST(ProcessSupport, RunsProgramsInFolderWithEnvironment) {
    TempDir dir;
    RunOptions options;
    options.cwd = dir.path();
    options.env["PLK_PROBE"] = "a b";
    RunResult r = run_program({"sh", "-c", "pwd; echo \"$PLK_PROBE\"; echo err >&2; exit 3"}, options);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, dir.path() + "\na b\n");
    EXPECT_EQ(r.err, "err\n");
}
