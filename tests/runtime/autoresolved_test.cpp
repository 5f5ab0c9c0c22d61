// An autoresolved import library at run time: real C modules built with the i686 tool chain, the
// library made by -Y with the built zev3era, the modules run through the loader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "runtime/runtime_programs.hpp"
#include "testlib/toolchain.hpp"

using namespace plk::test;

namespace {

// Module A leaves a function and a data symbol to whoever loads it. Module B defines both and
// calls A through A's autoresolved import library; nothing else on the loader's chain (the
// runner, the loader's own routines) knows either name.
class AutoresolvedRun : public ::testing::Test {
  protected:
    void SetUp() override {
        PLK_REQUIRE_TOOLCHAIN();
        options = toolchain_options(dir.path());
        const char* path = std::getenv("PATH");
        options.env["PATH"] = std::filesystem::path(resolver_binary()).parent_path().string() +
                              ":" + (path ? path : "/usr/bin:/bin");
        compile_text(dir.path(), "a.c",
                     "extern int host_mul(int, int);\n"
                     "extern int host_scale;\n"
                     "int a_calc(int x) { return host_mul(x, host_scale) + 1; }\n",
                     {"-O2"});
        compile_text(dir.path(), "b.c",
                     "extern int a_calc(int);\n"
                     "int b_run(int x) { return a_calc(x) * 10; }\n",
                     {"-O2"});
        compile_text(dir.path(), "host.c",
                     "int host_scale = 7;\n"
                     "int host_mul(int a, int b) { return a * b + 1000; }\n",
                     {"-O2"});
    }

    // A with its import library of the kind `import_option` (-Y or -I), then B linked with it.
    void build_modules(const std::string& import_option) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-U", "-o", "a.plk", "a.o", import_option, "liba.a"},
              std::vector<std::string>{"-U", "-o", "b.plk", "b.o", "host.o", "liba.a"}}) {
            RunResult r = run_tool_binary(args, options);
            ASSERT_EQ(r.status, 0) << r.err;
        }
    }

    TempDir dir;
    RunOptions options;
};

}  // namespace

TEST_F(AutoresolvedRun, CallerBindsTheCalleesSymbolsThroughItsRegisteredTable) {
    ASSERT_NO_FATAL_FAILURE(build_modules("-Y"));

    // Loaded by itself, A finds its symbols nowhere.
    RunResult alone = run_plkrun({dir.file("a.plk"), "_a_calc:5"});
    EXPECT_NE(alone.status, 0);
    EXPECT_NE(alone.err.find("_host_mul"), std::string::npos) << alone.err;
    EXPECT_NE(alone.err.find("_host_scale"), std::string::npos) << alone.err;

    // Loading B registers its table; B's first call into A loads A, which binds to B's
    // definitions: (5 * 7 + 1000 + 1) * 10.
    RunResult run = run_plkrun({dir.file("b.plk"), "_b_run:5", "_b_run:-2"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "10360\n9870\n");
    EXPECT_EQ(run.err, "");
}

// Two copies of B: while the first is inaccessible, A binds to the second's table (the most
// recent); once the second is unloaded its table is gone, and the first copy's own load of A
// binds to the first's table.
TEST_F(AutoresolvedRun, TwoCopiesOfTheCallerEachBindTheirOwnTable) {
    ASSERT_NO_FATAL_FAILURE(build_modules("-Y"));
    RunResult run = run_probe({"--twice", dir.file("b.plk"), "_b_run:5", "_b_run:1"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "copies: apart\n10360\n10080\nfirst copy\n10360\n10080\n");
    EXPECT_EQ(run.err, "");
}

// The same B built with the plain library has no table: A cannot be bound, and the stub's load
// ends the process with the loader's message.
TEST_F(AutoresolvedRun, WithoutTheTableTheCalleeCannotBeBound) {
    ASSERT_NO_FATAL_FAILURE(build_modules("-I"));
    RunResult run = run_plkrun({dir.file("b.plk"), "_b_run:5"});
    EXPECT_EQ(run.status, 127);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("_host_mul"), std::string::npos) << run.err;
}
