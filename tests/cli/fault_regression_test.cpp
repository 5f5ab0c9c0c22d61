// A module written over the linker output it is built from, by the same name or another.
#include <gtest/gtest.h>
#include <unistd.h>

#include "cli/fault_fixture.hpp"
#include "testlib/files.hpp"
#include "testlib/module_builder.hpp"
#include "testlib/process.hpp"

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

// An endless response file grew memory until the run died of it ("std::bad_alloc", 254): it is
// read up to 64 MB in all, under an address-space limit far above that and far below what the
// file would cost, and the run ends with the message before any tool runs.
TEST(FaultRegression, EndlessResponseFileIsBounded) {
    struct Case {
        std::string what;
        std::string file;
        std::string err;
    };
    const Case cases[] = {
        {"one endless word", "/dev/zero", "more than 64 MB of response files read"},
        // Short words, each costing far more memory than its two bytes: counted.
        {"too many words", "words", "more than 4194304 words in response files"},
    };
    for (const Case& c : cases) {
        FaultRun run;
        std::string setup = address_space_can_be_limited ? "ulimit -v 1048576\n" : "";
        if (c.file == "words") {
            std::string words;
            for (size_t i = 0; i <= size_t{4} << 20; ++i) words += "a\n";
            ASSERT_TRUE(write_file(run.dir.file("words"), words.data(), words.size()));
        }
        RunResult r = run.run_after(setup, {"-o", "m.plk", "a.o", "@" + c.file});
        EXPECT_EQ(r.status, 255) << c.what;
        EXPECT_EQ(r.err, run.program() + ": " + c.err + ", the last `" + c.file + "'\n") << c.what;
        EXPECT_EQ(run.log(), "") << c.what;
    }
}

// Memory that runs out ended the run with "std::bad_alloc": now a message in the programs' own
// words, status 254. A module whose export table holds 512 MB (sparse zeros) is read under an
// address-space limit far below that, by each of the three programs.
TEST(FaultRegression, RunningOutOfMemoryIsAMessage) {
    if (!address_space_can_be_limited) GTEST_SKIP() << "the sanitizers reserve the address space";
    TempDir dir;
    std::vector<uint8_t> bytes = extended_module(ModuleContents{});
    put_u32(bytes, field::export_count, 1);
    put_u32(bytes, field::export_table_size, 512u << 20);
    ASSERT_TRUE(write_file(dir.file("big.plk"), bytes));
    ASSERT_EQ(::truncate(dir.file("big.plk").c_str(), off_t{600} << 20), 0);
    struct Run {
        std::vector<std::string> words;
        std::string program;  // as the messages name it
    };
    const Run runs[] = {
        {{tool_binary(), "--show-exp", "big.plk"}, tool_binary()},
        {{dump_binary(), "big.plk"}, "plkdump"},
        {{resolver_binary(), "-o", "out.c", "big.plk"}, "zev3era"},
    };
    for (const Run& run : runs) {
        std::vector<std::string> argv = {"/bin/sh", "-c", "ulimit -v 131072; exec \"$@\"", "sh"};
        argv.insert(argv.end(), run.words.begin(), run.words.end());
        RunOptions options;
        options.cwd = dir.path();
        options.env["PLK_LD_LIBRARY_PATH"] = dir.path();
        RunResult r = run_program(argv, options);
        EXPECT_EQ(r.status, 254) << run.program << r.err;
        EXPECT_EQ(r.err, run.program + ": out of memory\n");
    }
}
