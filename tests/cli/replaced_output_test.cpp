// The module file: written beside its name and renamed into place, so links keep what they
// hold when a build fails; outputs that would destroy an input or vanish with the temporaries
// are refused before any tool runs; a FIFO's open can be interrupted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "cli/background_run.hpp"
#include "cli/fault_fixture.hpp"

using namespace plk::test;

namespace {

const std::vector<uint8_t> old_module = {'o', 'l', 'd', '\n'};

// Every entry under the run's folder (the stand-ins and their log aside): a file's bytes, a
// link as "-> target", a FIFO as "|", a folder as "/".
std::map<std::string, std::string> snapshot(const FaultRun& run) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(run.dir.path());
         it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().lexically_relative(run.dir.path()).string();
        const fs::file_status status = it->symlink_status();
        if (name == "bin" || name == "log") {
            it.disable_recursion_pending();
            continue;
        }
        if (fs::is_symlink(status))
            entries[name] = "-> " + fs::read_symlink(it->path()).string();
        else if (fs::is_fifo(status))
            entries[name] = "|";
        else if (fs::is_directory(status))
            entries[name] = "/";
        else {
            std::vector<uint8_t> bytes = read_file(it->path().string());
            entries[name] = std::string(bytes.begin(), bytes.end());
        }
    }
    return entries;
}

std::string text(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

mode_t mode_of(const std::string& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

}  // namespace

// A symbolic link keeps pointing where it did and its target becomes the module; a hard link's
// other name keeps the old bytes. A failed build leaves no module under the name given and
// every other name as it was.
TEST(ReplacedOutput, ThroughASymbolicLinkAndAHardLink) {
    std::string module;
    {
        FaultRun run;
        ASSERT_EQ(run.run({"-o", "m.plk", "a.o"}).status, 0);
        module = text(read_file(run.dir.file("m.plk")));
    }
    for (bool symbolic : {true, false}) {
        for (bool fails : {false, true}) {
            SCOPED_TRACE(std::string(symbolic ? "symbolic" : "hard") + " link, build " +
                         (fails ? "fails" : "succeeds"));
            FaultRun run;
            run.set_linker_output(linker_output(3, fails, false));
            // The target in a folder of its own: the new file is made beside it, not beside
            // the link.
            ASSERT_EQ(::mkdir(run.dir.file("mods").c_str(), 0755), 0);
            const std::string target = run.dir.file("mods/real.plk");
            ASSERT_TRUE(write_file(target, old_module));
            ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
            const std::string link = run.dir.file("link.plk");
            ASSERT_EQ(symbolic ? ::symlink("mods/real.plk", link.c_str())
                               : ::link(target.c_str(), link.c_str()),
                      0);

            RunResult r = run.run({"-o", "link.plk", "a.o"});
            std::map<std::string, std::string> expected = {{"mods", "/"},
                                                           {"mods/real.plk", text(old_module)}};
            if (fails) {
                EXPECT_EQ(r.status, 253);
                EXPECT_EQ(r.err, run.program() + ": unresolved symbol `_missing'\n");
            } else {
                EXPECT_EQ(r.status, 0) << r.err;
                if (symbolic) {
                    expected["link.plk"] = "-> mods/real.plk";
                    expected["mods/real.plk"] = module;
                    EXPECT_EQ(mode_of(target), 0640u);  // the module keeps the file's mode
                } else {
                    expected["link.plk"] = module;
                    EXPECT_EQ(mode_of(link), 0640u);
                }
            }
            expected["good.o"] = text(read_file(run.dir.file("good.o")));
            EXPECT_EQ(snapshot(run), expected);
        }
    }
}

TEST(ReplacedOutput, OutputsThatWouldDestroyAnInputOrVanishAreRefused) {
    struct Case {
        std::string what;
        std::string prepare;  // shell lines run in the folder first
        std::vector<std::string> args;
        std::string path;  // named in the message
        bool temporary;    // the second message, else the first
    };
    const Case cases[] = {
        {"an input object", "cp good.o a.o", {"-o", "a.o", "a.o"}, "a.o", false},
        {"another name of an input",
         "cp good.o a.o && ln a.o alias.plk",
         {"-o", "alias.plk", "a.o"},
         "alias.plk",
         false},
        {"an archive", "cp good.o lib.a", {"-o", "lib.a", "x.o", "lib.a"}, "lib.a", false},
        {"the linker script",
         "echo 'SECTIONS {}' > plk.ld",
         {"-o", "./plk.ld", "x.o"},
         "./plk.ld",
         false},
        {"a -P module",
         "cp good.o dep.plk",
         {"-o", "dep.plk", "x.o", "-P", "dep.plk"},
         "dep.plk",
         false},
        {"a -P module not there yet",
         "",
         {"-o", "dep.plk", "x.o", "-P", "./dep.plk"},
         "dep.plk",
         false},
        {"a response file",
         "echo x.o > objs.rsp",
         {"-o", "objs.rsp", "@objs.rsp"},
         "objs.rsp",
         false},
        {"a response file named in another",
         "echo x.o > inner.rsp && echo @inner.rsp > outer.rsp",
         {"-o", "inner.rsp", "@outer.rsp"},
         "inner.rsp",
         false},
        {"an archive -l finds in a -L folder",
         "mkdir L && cp good.o L/libs.a",
         {"-U", "-o", "L/libs.a", "x.o", "-LL", "-ls"},
         "L/libs.a",
         false},
        // The linker reads the first it finds: the same name in a later folder is not an input.
        {"the first of the -L folders, in their order, each -L form",
         "mkdir A B && cp good.o A/libs.a && cp good.o B/libs.a && cp good.o B/z.a",
         {"-o", "B/z.a", "x.o", "-l", ":z.a", "--library-path=A", "-L", "B", "--library=s"},
         "B/z.a",
         false},
        {"-I the module itself", "cp good.o m.plk", {"-I", "m.plk", "m.plk"}, "m.plk", false},
        {"-I the module being built",
         "",
         {"-o", "m.plk", "x.o", "-I", "./m.plk"},
         "./m.plk",
         false},
        {"plk_tmp.o", "", {"-o", "plk_tmp.o", "x.o"}, "plk_tmp.o", true},
        {"plk_tmp.s by another path",
         "mkdir sub",
         {"-o", "sub/../plk_tmp.s", "x.o"},
         "sub/../plk_tmp.s",
         true},
        {"a link to plk_tmpi.o",
         "ln -s plk_tmpi.o out.plk",
         {"-o", "out.plk", "x.o"},
         "out.plk",
         true},
        {"-I plk_tmp.s", "", {"-o", "m.plk", "x.o", "-I", "plk_tmp.s"}, "plk_tmp.s", true},
        {"legacy plk_tmpf.o", "", {"-1", "plk_tmpf.o", "_sym", "x.o"}, "plk_tmpf.o", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FaultRun run;
        if (!c.prepare.empty()) {
            ASSERT_EQ(run_program({"/bin/sh", "-c", c.prepare}, run.options).status, 0);
        }
        const std::map<std::string, std::string> before = snapshot(run);
        RunResult r = run.run(c.args);
        const std::string program = c.args[0] == "-1" ? "derure" : run.program();
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, program + ": output file `" + c.path + "' " +
                             (c.temporary ? "would be removed as a temporary file\n"
                                          : "is also an input\n"));
        EXPECT_EQ(run.log(), "");  // no tool ran
        EXPECT_EQ(snapshot(run), before);
    }
    // Among hundreds of objects, looked up in shares, one late one that is another name of the
    // module.
    {
        FaultRun many;
        ASSERT_EQ(run_program({"/bin/sh", "-c",
                               "for i in $(seq 600); do : >o$i.o; done && ln o550.o m.plk"},
                              many.options)
                      .status,
                  0);
        std::vector<std::string> args = {"-o", "m.plk"};
        for (int i = 1; i <= 600; ++i) args.push_back("o" + std::to_string(i) + ".o");
        const RunResult r = many.run(args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, many.program() + ": output file `m.plk' is also an input\n");
        EXPECT_EQ(many.log(), "");  // no tool ran
    }
    // An archive of the same name in a later folder is not what the linker reads: no refusal.
    FaultRun run;
    ASSERT_EQ(
        run_program({"/bin/sh", "-c", "mkdir A B && cp good.o A/libs.a && cp good.o B/libs.a"},
                    run.options)
            .status,
        0);
    RunResult r = run.run({"-o", "B/libs.a", "a.o", "-LA", "-LB", "-ls"});
    EXPECT_EQ(r.err.find("is also an input"), std::string::npos) << r.err;
    EXPECT_NE(run.log(), "");
}

// A FIFO as the module: nobody reads it, so its open blocks; a signal ends the run there, with
// the signal's status, and the cleanup has run.
TEST(ReplacedOutput, FifoOutputInterruptedWhileItsOpenBlocks) {
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        FaultRun run;
        ASSERT_EQ(::mkfifo(run.dir.file("out.plk").c_str(), 0644), 0);
        BackgroundRun tool(run, {"-o", "out.plk", "a.o"});
        bool blocked = tool.wait_until_blocked_in(SYS_openat);
        EXPECT_TRUE(blocked);
        // Killed either way, so a tool blocked elsewhere cannot hang the test.
        ASSERT_GT(tool.pid(), 0);
        ::kill(tool.pid(), blocked ? signal_number : SIGKILL);
        RunResult r = tool.finish();
        EXPECT_TRUE(r.signaled);
        EXPECT_EQ(r.status, 128 + signal_number);
        EXPECT_EQ(run.log(), "fake-ld\n");
        EXPECT_EQ(run.left_files(), std::vector<std::string>{"out.plk"});
    }
}

// /dev/stdout leads through /proc to an open file, not to a place: written directly, whether
// standard output is a pipe or a file the shell opened.
TEST(ReplacedOutput, StandardOutputIsWrittenDirectly) {
    FaultRun run;
    ASSERT_EQ(run.run({"-o", "m.plk", "a.o"}).status, 0);
    const std::string module = text(read_file(run.dir.file("m.plk")));
    RunResult piped = run.run({"-o", "/dev/stdout", "a.o"});
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, module);
    RunResult redirected = run.run_after("exec > out.plk", {"-o", "/dev/stdout", "a.o"});
    EXPECT_EQ(redirected.status, 0) << redirected.err;
    EXPECT_EQ(text(read_file(run.dir.file("out.plk"))), module);
    EXPECT_EQ(run.left_files(), (std::vector<std::string>{"m.plk", "out.plk"}));
}
