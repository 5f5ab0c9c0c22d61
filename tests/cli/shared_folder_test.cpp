// Runs in a folder that others write to: names planted under the temporary files are replaced,
// never written through, and a second run in the folder waits for the first.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>

#include "cli/background_run.hpp"
#include "cli/fault_fixture.hpp"

using namespace plk::test;

namespace {

// Constructors and destructors: every build writes plk_tmpi.o and plk_tmpf.o and links twice.
std::vector<uint8_t> linker_output_with_startup() {
    CoffBuilder builder = single_section(std::vector<uint8_t>(64, 0x90));
    builder.add_symbol({"_exported_0", 0, 1, 2});
    uint32_t value = 0;
    for (const char* bound :
         {"zorva_first_ctor", "zorva_last_ctor", "zorva_first_dtor", "zorva_last_dtor"})
        builder.add_symbol({bound, value += 4, 1, 2});
    return builder.build();
}

// Stand-ins that write through whatever stands under a name, as a careless tool would, and
// keep a copy of what they read ("seen-<name>").
void use_writing_through_tools(FaultRun& run) {
    run.set_linker_output(linker_output_with_startup());
    run.tool(
        "fake-ld",
        "for a in \"$@\"; do case \"$a\" in plk_tmp?.o) cat \"$a\" > \"seen-$a\";; esac; done\n"
        "cat good.o > plk_tmp.o");
    run.tool("fake-as", "cat plk_tmp.s > seen-plk_tmp.s && cat plk_tmp.s > plk_tmp.o");
    run.tool("fake-ar", "cat \"$3\" > \"$2\"");
    run.tool("fake-cc", "cat plk_tmp.c > seen-plk_tmp.c && printf '# compiled\\n' > plk_tmp.s");
}

// What a finished run leaves: every file in the folder with its bytes.
std::map<std::string, std::vector<uint8_t>> folder_contents(const FaultRun& run) {
    std::map<std::string, std::vector<uint8_t>> contents;
    for (const std::string& name : run.left_files()) contents[name] = read_file(run.dir.file(name));
    return contents;
}

// A stand-in that finds a FIFO would block forever: the run has a deadline of its own.
RunResult run_with_deadline(FaultRun& run, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"timeout", "-s", "KILL", "60", tool_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, run.options);
}

}  // namespace

TEST(SharedFolder, PlantedTemporaryNamesAreReplacedNotWrittenThrough) {
    const std::vector<std::string> plain = {"-o", "m.plk", "a.o", "-I", "imp.a"};
    const std::vector<std::string> autoresolved = {"-o", "m.plk", "a.o", "-Y", "imp.a"};
    struct Row {
        const char* name;
        const std::vector<std::string>& args;
    };
    // plk_tmp.s twice: written by the run itself (plain) and first by the compiler (-Y).
    const Row rows[] = {{"plk_tmp.o", plain},        {"plk_tmpi.o", plain},
                        {"plk_tmpf.o", plain},       {"plk_tmp.s", plain},
                        {"plk_tmp.s", autoresolved}, {"plk_tmp.c", autoresolved}};
    enum class Planted { symlink, hard_link, fifo };
    const std::pair<Planted, const char*> kinds[] = {
        {Planted::symlink, "symlink"}, {Planted::hard_link, "hard link"}, {Planted::fifo, "FIFO"}};

    std::map<const std::vector<std::string>*, std::map<std::string, std::vector<uint8_t>>> alone;
    for (const auto* args : {&plain, &autoresolved}) {
        FaultRun run;
        use_writing_through_tools(run);
        RunResult r = run.run(*args);
        ASSERT_EQ(r.status, 0) << r.err;
        alone[args] = folder_contents(run);
    }
    const std::vector<uint8_t> precious = {'k', 'e', 'e', 'p', '\n'};
    for (const Row& row : rows) {
        for (const auto& [kind, kind_name] : kinds) {
            SCOPED_TRACE(std::string(row.name) + " " + row.args[3] + " as a " + kind_name);
            FaultRun run;
            use_writing_through_tools(run);
            // The victim lies outside the folder, as another user's file would.
            TempDir elsewhere;
            const std::string victim = elsewhere.file("victim");
            ASSERT_TRUE(write_file(victim, precious));
            const std::string planted = run.dir.file(row.name);
            int made = kind == Planted::symlink     ? ::symlink(victim.c_str(), planted.c_str())
                       : kind == Planted::hard_link ? ::link(victim.c_str(), planted.c_str())
                                                    : ::mkfifo(planted.c_str(), 0644);
            ASSERT_EQ(made, 0);

            RunResult r = run_with_deadline(run, row.args);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(read_file(victim), precious);
            EXPECT_EQ(folder_contents(run), alone[&row.args]);
        }
    }
}

// The folder held by another run: nothing starts until it is released, and the wait ends like
// any other step when a signal comes.
TEST(SharedFolder, RunWaitsForTheFolderLock) {
    for (int signal_number : {0, SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal_number == 0 ? "released" : strsignal(signal_number));
        FaultRun run;
        int folder = ::open(run.dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder, 0);
        ASSERT_EQ(::flock(folder, LOCK_EX), 0);
        BackgroundRun tool(run, {"-o", "m.plk", "a.o"});
        bool blocked = tool.wait_until_blocked_in(SYS_flock);
        EXPECT_TRUE(blocked);
        EXPECT_EQ(run.log(), "");
        if (signal_number != 0 && blocked) ::kill(tool.pid(), signal_number);
        ::close(folder);
        RunResult r = tool.finish();
        if (signal_number == 0) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(run.log(), "fake-ld\n");
            EXPECT_EQ(run.left_files(), std::vector<std::string>{"m.plk"});
        } else {
            EXPECT_TRUE(r.signaled);
            EXPECT_EQ(r.status, 128 + signal_number);
            EXPECT_EQ(run.log(), "");
            EXPECT_EQ(run.left_files(), std::vector<std::string>{});
        }
    }
}
