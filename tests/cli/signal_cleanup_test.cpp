// Interrupted runs: SIGINT, SIGTERM or SIGHUP removes the partial module and the temporary files
// the cleanup would remove, and the tool dies by that signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "cli/fault_fixture.hpp"

extern char** environ;

using namespace plk::test;

namespace {

const int signals[] = {SIGINT, SIGTERM, SIGHUP};

std::string signal_name(int number) {
    return number == SIGINT ? "INT" : number == SIGTERM ? "TERM" : "HUP";
}

std::vector<std::string> no_files() {
    return {};
}

// Starts the tool in run's folder and environment with standard output on a pipe that nobody
// reads: once the pipe is full the tool blocks in its next write, at a known point of the run.
pid_t start_with_blocked_output(FaultRun& run, const std::vector<std::string>& args,
                                int& pipe_read_end) {
    std::vector<std::string> env_words;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string word = *e;
        std::string name = word.substr(0, word.find('='));
        if (run.options.env.count(name) == 0) env_words.push_back(word);
    }
    for (const auto& [name, value] : run.options.env)
        if (value) env_words.push_back(name + "=" + *value);
    std::vector<char*> envp;
    for (std::string& word : env_words) envp.push_back(word.data());
    envp.push_back(nullptr);
    std::vector<std::string> words = {tool_binary()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    int out[2];
    if (pipe(out) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, run.dir.path().c_str());
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    pipe_read_end = out[0];
    return pid;
}

// True once the process sleeps (blocked in a write), as /proc tells.
bool sleeping(pid_t pid) {
    FILE* file = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (file == nullptr) return false;
    char line[512] = {};
    bool got = fgets(line, sizeof line, file) != nullptr;
    fclose(file);
    const char* close_paren = got ? strrchr(line, ')') : nullptr;
    return close_paren != nullptr && close_paren[1] == ' ' && close_paren[2] == 'S';
}

}  // namespace

TEST(SignalCleanup, SignalWhileAToolRuns) {
    struct Stage {
        std::string name;
        std::string stand_in;
        std::vector<std::string> args;
        bool with_ctors;
        std::vector<std::string> left;
    };
    const std::string kill_parent = "kill -$SIG $PPID; exec sleep 20";
    const Stage stages[] = {
        // Before plk_tmp.o has been opened the cleanup is not armed: the stale plk_tmp.s stays,
        // but what the interrupted linker left in plk_tmp.o goes once it has ended.
        {"first link", "fake-ld", {"-o", "m.plk", "a.o"}, false, {"plk_tmp.s"}},
        {"second link", "fake-ld", {"-o", "m.plk", "a.o"}, true, no_files()},
        {"assembler", "fake-as", {"-o", "m.plk", "a.o", "-I", "imp.a"}, false, {"m.plk"}},
        {"resolver", "zev3era", {"-o", "m.plk", "a.o", "-Y", "imp.a"}, false, {"m.plk"}},
        {"compiler", "fake-cc", {"-o", "m.plk", "a.o", "-Y", "imp.a"}, false, {"m.plk"}},
    };
    for (int number : signals) {
        for (const Stage& stage : stages) {
            SCOPED_TRACE(stage.name + " SIG" + signal_name(number));
            FaultRun run;
            run.set_linker_output(linker_output(3, false, stage.with_ctors));
            run.options.env["SIG"] = signal_name(number);
            // A stale plk_tmp.s from an earlier run: removed only once the cleanup is armed.
            write_file(run.dir.file("plk_tmp.s"), {'o', 'l', 'd'});
            std::string body = kill_parent;
            if (stage.name == "first link") body = "ln -f good.o plk_tmp.o; " + kill_parent;
            if (stage.name == "second link")
                body = "case \" $* \" in *' plk_tmpi.o '*) " + kill_parent +
                       " ;; esac; ln -f good.o plk_tmp.o";
            if (stage.stand_in == "fake-as") body = "cp plk_tmp.s plk_tmp.o; " + kill_parent;
            if (stage.stand_in == "zev3era") body = "echo 'int x;' > plk_tmp.c; " + kill_parent;
            if (stage.stand_in == "fake-cc") body = "echo '# x' > plk_tmp.s; " + kill_parent;
            run.tool(stage.stand_in, body);
            auto started = std::chrono::steady_clock::now();
            RunResult r = run.run(stage.args);
            EXPECT_TRUE(r.signaled);
            EXPECT_EQ(r.status, 128 + number);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(run.left_files(), stage.left);
            // The signal was passed on: the stand-in did not sleep its twenty seconds out.
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        }
    }
}

TEST(SignalCleanup, SignalWhileTheModuleIsBeingWritten) {
    for (int number : signals) {
        SCOPED_TRACE("SIG" + signal_name(number));
        FaultRun run;
        // -V prints a line per export after the module file has been made: far more than a
        // pipe holds, so the run stops there with the module open.
        run.set_linker_output(linker_output(6000, false, false));
        int pipe_read_end = -1;
        pid_t pid = start_with_blocked_output(run, {"-V", "-o", "m.plk", "a.o"}, pipe_read_end);
        ASSERT_GT(pid, 0);
        // The module is written as a new file beside its name, renamed once complete.
        auto being_written = [&] {
            for (const std::string& name : run.dir.entries())
                if (name.rfind(".m.plk.", 0) == 0) return !run.dir.exists("m.plk");
            return false;
        };
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!(being_written() && sleeping(pid)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_TRUE(being_written());
        kill(pid, number);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        close(pipe_read_end);
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WIFSIGNALED(status) ? WTERMSIG(status) : 0, number);
        EXPECT_EQ(run.left_files(), no_files());
    }
}

// The signal goes on to the running tool, and the run waits for it: nothing the tool does on
// its way out happens after the cleanup.
TEST(SignalCleanup, SignalIsPassedOnToTheToolAndAwaited) {
    for (int number : signals) {
        SCOPED_TRACE("SIG" + signal_name(number));
        FaultRun run;
        run.options.env["SIG"] = signal_name(number);
        run.tool("fake-ld",
                 "sleep 5 </dev/null >/dev/null 2>&1 & s=$!\n"
                 "trap 'kill $s; sleep 0.2; echo got-$SIG > late; exit 0' $SIG\n"
                 "kill -$SIG $PPID\nwait $s");
        RunResult r = run.run({"-o", "m.plk", "a.o"});
        EXPECT_TRUE(r.signaled);
        EXPECT_EQ(r.status, 128 + number);
        ASSERT_TRUE(run.dir.exists("late"));
        std::vector<uint8_t> late = read_file(run.dir.file("late"));
        EXPECT_EQ(std::string(late.begin(), late.end()), "got-" + signal_name(number) + "\n");
    }
}

// Tools start with the three signals and SIGXFSZ (which the run ignores) at their default and
// unblocked; a signal that was ignored when the run started stays ignored, for the run and for
// its tools.
TEST(SignalCleanup, ToolsGetDefaultDispositionsAndIgnoredSignalsStayIgnored) {
    const uint64_t three = (1u << (SIGINT - 1)) | (1u << (SIGTERM - 1)) | (1u << (SIGHUP - 1));
    const uint64_t defaulted = three | (1u << (SIGXFSZ - 1));
    auto mask = [](const std::string& text, const std::string& field) {
        size_t at = text.find(field + ":");
        return at == std::string::npos
                   ? ~uint64_t{0}
                   : std::stoull(text.substr(at + field.size() + 1), nullptr, 16);
    };
    {
        // grep itself reads its status: a shell would clear its mask before anything could look.
        FaultRun run;
        run.options.env["PLK_LD"] = "grep -h -e Sig -- /proc/self/status";
        RunResult r = run.run({"-o", "m.plk", "a.o"});
        EXPECT_EQ(r.status, 2);  // the linker's words are no files for grep
        EXPECT_EQ(mask(r.out, "SigBlk") & defaulted, 0u) << r.out;
        EXPECT_EQ(mask(r.out, "SigIgn") & defaulted, 0u) << r.out;
    }
    {
        FaultRun run;
        run.tool("fake-ld",
                 "cat /proc/$$/status > sigs; kill -INT $PPID; sleep 0.2; ln -f good.o plk_tmp.o");
        RunResult r = run.run_after("trap '' INT", {"-o", "m.plk", "a.o"});
        EXPECT_FALSE(r.signaled);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(run.dir.exists("m.plk"));
        std::vector<uint8_t> bytes = read_file(run.dir.file("sigs"));
        std::string text(bytes.begin(), bytes.end());
        // (The stand-in ignores SIGXFSZ itself.)
        EXPECT_EQ(mask(text, "SigIgn") & three, uint64_t{1u << (SIGINT - 1)});
    }
}
