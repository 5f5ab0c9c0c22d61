// A module written over the linker output it is built from, by the same name or another.
#include <gtest/gtest.h>

#include "cli/fault_fixture.hpp"

using namespace plk::test;

// The linker output is mapped while the module is written; a module written over that same file
// (by its name or another) cut it under the reader, and the run died by SIGBUS.
TEST(FaultRegression, ModuleWrittenOverTheLinkerOutputItself) {
    {
        // The stand-in linker makes plk_tmp.o a second name of good.o.
        FaultRun run;
        RunResult r = run.run({"-o", "good.o", "a.o"});
        EXPECT_FALSE(r.signaled) << r.status;
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<uint8_t> module = read_file(run.dir.file("good.o"));
        ASSERT_GE(module.size(), 4u);
        EXPECT_EQ(std::string(module.begin(), module.begin() + 4), "PLK1");
    }
    {
        // Under the temporary name the exit cleanup would remove the module: refused before
        // the linker runs.
        FaultRun run;
        RunResult r = run.run({"-o", "plk_tmp.o", "a.o"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, run.program() +
                             ": output file `plk_tmp.o' would be removed as a temporary file\n");
        EXPECT_EQ(run.log(), "");
        EXPECT_EQ(run.left_files(), std::vector<std::string>{});
    }
}
