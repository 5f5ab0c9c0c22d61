// Modules and temporary files that cannot be written: the message, the status, no module left
// and exactly the temporary files the cleanup leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/fault_fixture.hpp"

using namespace plk::test;

namespace {

const std::vector<std::string> nothing_left = {};

}  // namespace

// The output's name, a shell line run in the folder first, and what is left there after.
struct UncreatableModule {
    std::string output;
    std::string prepare;
    std::vector<std::string> left;
};

void expect_module_not_created(const UncreatableModule& c, bool other_user = false) {
    SCOPED_TRACE(c.output);
    FaultRun run;
    if (other_user) run.as_other_user();
    if (!c.prepare.empty()) {
        ASSERT_EQ(run_program({"/bin/sh", "-c", c.prepare}, run.options).status, 0);
    }
    RunResult r = run.run({"-o", c.output, "a.o"});
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(r.err, run.program() + ": cannot open file `" + c.output + "' for writing\n");
    // plk_tmp.o had been opened, so the cleanup took it.
    EXPECT_EQ(run.left_files(), c.left);
}

// Places where nobody, not even the superuser, creates the module.
TEST(FaultOutput, ModuleThatCannotBeCreated) {
    const UncreatableModule cases[] = {
        {"out.plk", "mkdir out.plk", {"out.plk"}},
        {"file/m.plk", "echo text > file", {"file"}},
        {"/proc/plk-fault.plk", "", nothing_left},
        // No name, so no folder to make the module in.
        {"", "", nothing_left},
    };
    for (const UncreatableModule& c : cases) expect_module_not_created(c);
}

// A folder without write permission, and a module that is not replaced behind its permissions
// (kept, as it was); run as a user whom permissions bind.
TEST(FaultOutput, ModuleThatPermissionsForbid) {
    const UncreatableModule cases[] = {
        {"ro/m.plk", "mkdir ro && chmod 555 ro", {"ro"}},
        {"ro.plk", "echo old > ro.plk && chmod 444 ro.plk", {"ro.plk"}},
    };
    for (const UncreatableModule& c : cases) expect_module_not_created(c, true);
}

// The program's own temporaries at a name it cannot write: a folder in the way, or a read-only
// run folder. The second link and the assembler never run.
struct UncreatableTemporary {
    std::string what;
    bool with_ctors;
    std::string prepare;
    std::vector<std::string> args;
    std::string err;
    std::vector<std::string> left;
};

void expect_temporary_not_created(const UncreatableTemporary& c, bool other_user = false) {
    SCOPED_TRACE(c.what);
    FaultRun run;
    if (other_user) run.as_other_user();
    run.set_linker_output(linker_output(3, false, c.with_ctors));
    if (c.args[0] == "-I") {
        ASSERT_EQ(run.run({"-o", "m.plk", "a.o"}).status, 0);
    }
    ASSERT_EQ(run_program({"/bin/sh", "-c", c.prepare}, run.options).status, 0);
    RunResult r = run.run(c.args);
    run_program({"/bin/sh", "-c", "chmod 755 ."}, run.options);
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(r.err, run.program() + c.err);
    EXPECT_EQ(run.left_files(), c.left);
    EXPECT_EQ(run.log().find("fake-as"), std::string::npos);
    EXPECT_EQ(run.log(), "fake-ld\n");  // one link: the building run's, or the first
}

TEST(FaultOutput, TemporaryThatCannotBeCreated) {
    const UncreatableTemporary cases[] = {
        {"folder plk_tmpi.o",
         true,
         "mkdir plk_tmpi.o",
         {"-o", "m.plk", "a.o"},
         ": cannot open file `plk_tmpi.o' for writing\n",
         {"plk_tmpi.o"}},
        {"folder plk_tmp.s",
         false,
         "mkdir plk_tmp.s",
         {"-I", "imp.a", "m.plk"},
         ": cannot open file `plk_tmp.s' for writing\n",
         {"m.plk", "plk_tmp.s"}},
    };
    for (const UncreatableTemporary& c : cases) expect_temporary_not_created(c);
}

// Run as a user whom permissions bind.
TEST(FaultOutput, TemporaryInARunFolderWithoutWritePermission) {
    expect_temporary_not_created({"read-only run folder",
                                  false,
                                  "chmod 555 .",
                                  {"-I", "imp.a", "m.plk"},
                                  ": cannot open file `plk_tmp.s' for writing\n",
                                  {"m.plk"}},
                                 true);
}

// Writes fail with EFBIG once the file-size limit is reached: the tool ignores SIGXFSZ, which is
// at its default when the run starts. A limit of 0 fails the first write of any file.
TEST(FaultOutput, FileSizeLimitReachedWhileWriting) {
    struct Case {
        std::string what;
        std::vector<uint8_t> linker_output;
        std::string limit;  // blocks of 512 bytes
        std::vector<std::string> args;
        std::string err;
        std::vector<std::string> left;
    };
    const Case cases[] = {
        {"module",
         linker_output(3, false, false, 64 * 1024),
         "0",
         {"-o", "m.plk", "a.o"},
         ": cannot write file `m.plk'\n",
         nothing_left},
        // The limit is reached in the middle of the module (50 KB of 300 KB).
        {"module cut short",
         linker_output(3, false, false, 300 * 1024),
         "100",
         {"-o", "m.plk", "a.o"},
         ": cannot write file `m.plk'\n",
         nothing_left},
        {"module cut short, written around its image",
         linker_output(3, false, false, 300 * 1024),
         "100",
         {"-o", "m.plk", "-U", "a.o"},
         ": cannot write file `m.plk'\n",
         nothing_left},
        // The start-up object is written before the module file is made.
        {"start-up object",
         linker_output(3, false, true),
         "0",
         {"-o", "m.plk", "a.o"},
         ": cannot open file `plk_tmpi.o' for writing\n",
         nothing_left},
        // Only an import library: the cleanup is armed once plk_tmp.s is open, so no text cut
        // short stays.
        {"assembly text alone",
         linker_output(3, false, false),
         "0",
         {"-I", "imp.a", "m.plk"},
         ": cannot write file `plk_tmp.s'\n",
         {"m.plk"}},
        // After a module build the cleanup is armed already and takes plk_tmp.s; the finished
        // module (about 900 bytes) stays, the assembly text (about 3,000) does not fit.
        {"assembly text after a build",
         linker_output(40, false, false),
         "4",
         {"-o", "m.plk", "a.o", "-I", "imp.a"},
         ": cannot write file `plk_tmp.s'\n",
         {"m.plk"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FaultRun run;
        run.set_linker_output(c.linker_output);
        if (c.args[0] == "-I") {
            // An existing module to import from, built without a limit.
            ASSERT_EQ(run.run({"-o", "m.plk", "a.o"}).status, 0);
        }
        RunResult r = run.run_after("ulimit -f " + c.limit + "; trap - XFSZ", c.args);
        EXPECT_FALSE(r.signaled);
        EXPECT_EQ(r.status, 254);
        EXPECT_EQ(r.err, run.program() + c.err);
        EXPECT_EQ(run.left_files(), c.left);
        EXPECT_EQ(run.log().find("fake-as"), std::string::npos);
    }
}

// An output that is not a regular file (a named pipe of the test's own, where the machine's
// /dev/null would be at stake) is never removed when the build fails.
TEST(FaultOutput, OutputThatIsNotARegularFileStaysWhenTheBuildFails) {
    FaultRun run;
    run.set_linker_output(linker_output(3, true, false));
    const std::string fifo = run.dir.file("out.plk");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The read end, open before the tool opens the pipe for writing, so that neither waits.
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    RunResult r = run.run({"-o", "out.plk", "a.o"});
    ::close(reader);
    EXPECT_EQ(r.status, 253);
    EXPECT_EQ(r.err, run.program() + ": unresolved symbol `_missing'\n");
    struct stat info {};
    ASSERT_EQ(stat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(run.left_files(), std::vector<std::string>{"out.plk"});
}

// Standard output that cannot be written (a device that is always full, a pipe whose reader is
// gone, with SIGPIPE ignored as a build script may leave it) ends the run with a message and
// status 254 at the first lines lost; a module built meanwhile is removed.
TEST(FaultOutput, StandardOutputThatCannotBeWritten) {
    FaultRun run;
    // Hundreds of kilobytes of names: more than a pipe holds.
    run.set_linker_output(linker_output(40000, false, false));
    ASSERT_EQ(run.run({"-o", "m.plk", "a.o"}).status, 0);
    const std::string message = run.program() + ": cannot write standard output\n";
    struct Case {
        std::string what;
        std::vector<std::string> args;
        bool pipe;  // else /dev/full
    };
    const Case cases[] = {
        {"listing to /dev/full", {"--show-exp", "m.plk"}, false},
        {"listing into a closed pipe", {"--show-exp", "m.plk", "m.plk"}, true},
        {"verbose echo to /dev/full", {"-V", "-o", "v.plk", "a.o"}, false},
        {"verbose walk into a closed pipe", {"-V", "-o", "v.plk", "a.o"}, true},
        {"version to /dev/full", {"--version"}, false},
    };
    for (const Case& c : cases) {
        std::string script = c.pipe ? "trap '' PIPE\n{ \"$0\" \"$@\"; echo $? > bin/status; } | "
                                      "head -c 100 > /dev/null"
                                    : "exec \"$0\" \"$@\" > /dev/full";
        std::vector<std::string> argv = {"/bin/sh", "-c", script, run.program()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = run_program(argv, run.options);
        int status = r.status;
        if (c.pipe) {
            std::vector<uint8_t> text = read_file(run.dir.file("bin/status"));
            status = std::stoi(std::string(text.begin(), text.end()));
        }
        EXPECT_EQ(status, 254) << c.what;
        EXPECT_EQ(r.err, message) << c.what;
        EXPECT_EQ(run.left_files(), std::vector<std::string>{"m.plk"}) << c.what;
    }
}
