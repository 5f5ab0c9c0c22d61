// Outside tools that are missing, fail, die by a signal or leave a damaged plk_tmp.o, and file
// names that a shell would take apart.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>

#include "cli/fault_fixture.hpp"
#include "testlib/file_text.hpp"

using namespace plk::test;

namespace {

struct ToolRole {
    std::string stand_in;  // the script on PATH
    std::string word;      // how the tool names it in messages
    std::vector<std::string> args;
    std::vector<std::string> left_after_failure;
};

// Each tool at the step where it runs; the module is finished before the import library's
// tools run, so it stays when they fail.
const ToolRole roles[] = {
    {"fake-ld", "ld", {"-o", "m.plk", "a.o"}, {}},
    {"fake-as", "as", {"-o", "m.plk", "a.o", "-I", "imp.a"}, {"m.plk"}},
    {"fake-ar", "ar", {"-o", "m.plk", "a.o", "-I", "imp.a"}, {"m.plk"}},
    {"fake-cc", "gcc", {"-o", "m.plk", "a.o", "-Y", "imp.a"}, {"m.plk"}},
    {"zev3era", "zev3era", {"-o", "m.plk", "a.o", "-Y", "imp.a"}, {"m.plk"}},
};

std::vector<std::string> nul_separated(const std::string& text) {
    std::vector<std::string> words;
    size_t start = 0;
    for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
        words.push_back(text.substr(start, end - start));
    return words;
}

// The names in a folder, sorted.
std::vector<std::string> TempDirEntries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(FaultTools, EveryToolMissingFailingOrKilled) {
    struct Fault {
        std::string name;
        std::string body;  // empty: the stand-in is taken off PATH
        int status;
        std::string err;  // after the tool's word
    };
    const Fault faults[] = {
        {"missing", "", 255, ": No such file or directory\n"},
        {"failing", "echo tool-message >&2; exit 3", 3, ""},
        {"killed", "kill -9 $$", 137, ": terminated by signal 9\n"},
    };
    for (const ToolRole& role : roles) {
        for (const Fault& fault : faults) {
            SCOPED_TRACE(role.word + " " + fault.name);
            FaultRun run;
            if (fault.body.empty()) {
                run.remove_tool(role.stand_in);
            } else {
                run.tool(role.stand_in, fault.body);
            }
            RunResult r = run.run(role.args);
            EXPECT_EQ(r.status, fault.status);
            if (fault.err.empty()) {
                EXPECT_EQ(r.err, "tool-message\n");  // the tool speaks, the program does not
            } else {
                EXPECT_EQ(r.err, role.word + fault.err);
            }
            // plk_tmp.c goes right after the compiler, plk_tmp.o and plk_tmp.s at the exit.
            EXPECT_EQ(run.left_files(), role.left_after_failure);
            EXPECT_FALSE(run.dir.exists("imp.a"));
        }
    }
}

TEST(FaultTools, DamagedLinkerOutput) {
    struct Case {
        std::string name;
        bool with_ctors;
        std::string body;
    };
    const std::string hand_over = "ln -f good.o plk_tmp.o";
    const Case cases[] = {
        {"shorter than its header", false, "head -c 10 good.o > plk_tmp.o"},
        {"cut inside its tables", false, "head -c 100 good.o > plk_tmp.o"},
        {"empty", false, ": > plk_tmp.o"},
        {"a folder", false, "mkdir plk_tmp.o"},
        // The second link (the one given plk_tmpi.o) leaves a damaged object.
        {"second link cut short", true,
         "case \" $* \" in *' plk_tmpi.o '*) head -c 60 good.o > plk_tmp.o ;; *) " + hand_over +
             " ;; esac"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaultRun run;
        run.set_linker_output(linker_output(3, false, c.with_ctors));
        run.tool("fake-ld", c.body);
        RunResult r = run.run({"-o", "m.plk", "a.o"});
        EXPECT_EQ(r.status, 254);
        const std::string message = c.name == "a folder"
                                        ? ": cannot open linker output file `plk_tmp.o'\n"
                                        : ": linker output file `plk_tmp.o' is corrupt\n";
        EXPECT_EQ(r.err, run.program() + message);
        // The cleanup is armed by then: even the (empty) folder goes.
        EXPECT_EQ(run.left_files(), std::vector<std::string>{});
    }
}

// A truncated object from the assembler is the archiver's to judge; the run cleans up as usual.
TEST(FaultTools, DamagedAssemblerOutputIsPassedOn) {
    FaultRun run;
    run.tool("fake-as", "printf 'XX' > plk_tmp.o");
    RunResult r = run.run({"-o", "m.plk", "a.o", "-I", "imp.a"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_text(run.dir.file("imp.a")), "XX");
    EXPECT_EQ(run.left_files(), (std::vector<std::string>{"imp.a", "m.plk"}));
}

// Names that a shell would split, expand or run reach the assembler, the archiver and the
// resolver as one word each, and nothing else runs.
TEST(FaultTools, HostileNamesReachTheImportToolsAsOneWord) {
    const std::string library = "imp $(touch pwned);`touch pwned` 'q\" \n-x.a";
    const std::string module = "-m $(touch pwned).plk";
    FaultRun run;
    run.tool("fake-ar", "printf '%s\\0' \"$@\" > ar.args; : > \"$2\"");
    run.tool("zev3era", "printf '%s\\0' \"$@\" > zev.args; printf 'int x;\\n' > plk_tmp.c");
    RunResult r = run.run({"-o", module, "a.o", "-Y", library});
    EXPECT_EQ(r.status, 0) << r.err;
    // The archiver works on a copy in a folder of the run's own beside the library.
    const std::vector<std::string> ar_args = nul_separated(read_text(run.dir.file("ar.args")));
    ASSERT_EQ(ar_args.size(), 3u);
    EXPECT_EQ(ar_args[0], "crs");
    EXPECT_EQ(ar_args[1].substr(0, library.size() + 2), "." + library + ".");
    EXPECT_EQ(ar_args[1].substr(ar_args[1].size() - library.size() - 1), "/" + library);
    EXPECT_EQ(ar_args[2], "plk_tmp.o");
    EXPECT_EQ(nul_separated(read_text(run.dir.file("zev.args"))),
              (std::vector<std::string>{"-o", "plk_tmp.c", "./" + module}));  // no option
    EXPECT_TRUE(run.dir.exists(library));
    EXPECT_FALSE(run.dir.exists("pwned"));
    EXPECT_EQ(run.log(), "fake-ld\nzev3era\nfake-cc\nfake-as\nfake-ar\n");
}

// The disk full at every level the archiver can meet, with a library that holds other members:
// the library is either the old one, byte for byte, or the old members and the new one; nothing
// of the archiver's or the run's stays beside it.
TEST(FaultTools, FullDiskUnderTheArchiverKeepsTheLibraryWhole) {
    FaultRun run;
    const std::string libs = run.dir.file("libs");
    ASSERT_EQ(::mkdir(libs.c_str(), 0755), 0);
    if (::mount("tmpfs", libs.c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0) {
        FAIL() << "no tmpfs could be mounted (the test needs the superuser)";
    }
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{libs};
    run.options.env["PLK_AR"] = "ar";
    ASSERT_EQ(run.run({"-o", "m.plk", "a.o"}).status, 0);
    ASSERT_TRUE(write_file(run.dir.file("one.o"), std::vector<uint8_t>(30000, '1')));
    ASSERT_TRUE(write_file(run.dir.file("two.o"), std::vector<uint8_t>(30000, '2')));
    ASSERT_EQ(run_program({"ar", "crs", "libs/lib.a", "one.o", "two.o"}, run.options).status, 0);
    const std::vector<uint8_t> old_library = read_file(libs + "/lib.a");
    int outcomes[2] = {};
    for (uint64_t left = 0; left <= 160 * 1024; left += 8192) {
        SCOPED_TRACE(std::to_string(left) + " bytes left");
        ASSERT_TRUE(write_file(libs + "/lib.a", old_library));
        std::remove((libs + "/filler").c_str());
        struct statvfs fs {};
        ASSERT_EQ(::statvfs(libs.c_str(), &fs), 0);
        const uint64_t free_bytes = uint64_t{fs.f_bavail} * fs.f_frsize;
        ASSERT_GT(free_bytes, left);
        ASSERT_TRUE(write_file(libs + "/filler", std::vector<uint8_t>(free_bytes - left, 'f')));
        RunResult r = run.run({"-I", "libs/lib.a", "m.plk"});
        EXPECT_EQ(std::vector<std::string>(TempDirEntries(libs)),
                  (std::vector<std::string>{"filler", "lib.a"}));
        if (r.status == 0) {
            ++outcomes[0];
            RunResult members = run_program({"ar", "t", "libs/lib.a"}, run.options);
            EXPECT_EQ(members.out, "one.o\ntwo.o\nplk_tmp.o\n");
            RunResult one = run_program({"ar", "p", "libs/lib.a", "one.o"}, run.options);
            EXPECT_EQ(one.out, std::string(30000, '1'));
        } else {
            ++outcomes[1];
            EXPECT_TRUE(read_file(libs + "/lib.a") == old_library) << r.status << " " << r.err;
        }
        EXPECT_EQ(run.left_files(), (std::vector<std::string>{"libs", "m.plk", "one.o", "two.o"}));
    }
    EXPECT_GT(outcomes[0], 0) << "no level left room for the library";
    EXPECT_GT(outcomes[1], 0) << "no level was too full for the library";
}
