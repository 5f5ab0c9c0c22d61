// Interrupted runs: SIGINT, SIGTERM or SIGHUP removes the partial module and the temporary files
// the cleanup would remove, and the tool dies by that signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "cli/fault_fixture.hpp"
#include "testlib/file_text.hpp"
#include "testlib/toolchain.hpp"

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

// Waiting for an event gives up this late only when the code is wrong: no test outcome depends
// on it.
constexpr auto failsafe = std::chrono::seconds(60);

// Whether the process has ended (it stays a zombie until waited for).
bool ended(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

// Polls `reached` until it holds (true), or until the process ends first (false).
template <typename Reached>
bool reached_before_end(pid_t pid, Reached reached) {
    const auto give_up = std::chrono::steady_clock::now() + failsafe;
    while (std::chrono::steady_clock::now() < give_up) {
        if (reached()) return true;
        if (ended(pid)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The system call the process is blocked in, as /proc tells (-1 while it runs), and its first
// argument.
std::pair<long, long> blocked_call(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::string number, first;
    if (!(in >> number >> first) || number == "running") return {-1, 0};
    return {std::stol(number), std::stol(first, nullptr, 16)};
}

// A folder of named pipes, apart from the run's folder, through which the stand-ins tell the
// test what they have reached ("report"), wait for the test ("release"), or wait for nothing
// that ever comes ("hold"). The test keeps both ends of "report" open, so reading it never
// meets an end.
class Events {
  public:
    Events() {
        for (const char* name : {"report", "release", "hold"})
            EXPECT_EQ(::mkfifo(dir_.file(name).c_str(), 0600), 0);
        read_end_ = ::open(dir_.file("report").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        write_end_ = ::open(dir_.file("report").c_str(), O_WRONLY | O_CLOEXEC);
    }
    ~Events() {
        ::close(read_end_);
        ::close(write_end_);
    }
    const std::string& path() const { return dir_.path(); }

    // The next line reported, or nothing when the process `pid` ends first.
    std::optional<std::string> next_report(pid_t pid) {
        bool complete = reached_before_end(pid, [&] {
            char chunk[256];
            ssize_t got = ::read(read_end_, chunk, sizeof chunk);
            if (got > 0) buffered_.append(chunk, static_cast<size_t>(got));
            return buffered_.find('\n') != std::string::npos;
        });
        if (!complete) return std::nullopt;
        size_t end = buffered_.find('\n');
        std::string line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return line;
    }

    // The processes a "started STAND_IN LATE_WRITER" report names (0 for a number it lacks).
    struct Reported {
        pid_t stand_in = 0;
        pid_t late_writer = 0;
    };
    static Reported reported(const std::string& report) {
        std::istringstream words(report);
        std::string word;
        Reported processes;
        words >> word >> processes.stand_in >> processes.late_writer;
        return processes;
    }

    // Lets a stand-in waiting in `read x < "$EVENTS/release"` go on, once it has opened the pipe
    // (or the process `pid` has ended).
    void release(pid_t pid) {
        int fd = -1;
        reached_before_end(pid, [&] {
            fd = ::open(dir_.file("release").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return fd >= 0;
        });
        ASSERT_GE(fd, 0) << "no stand-in waits to be released";
        ASSERT_EQ(::write(fd, "go\n", 3), 3);
        ::close(fd);
    }

  private:
    TempDir dir_;
    int read_end_ = -1;
    int write_end_ = -1;
    std::string buffered_;
};

// Starts the tool in run's folder and environment, standard error into `err_path`, standard
// output on a pipe that nobody reads: once the pipe is full the tool blocks in its next write,
// at a known point of the run.
pid_t start_in_background(FaultRun& run, const std::vector<std::string>& args,
                          const std::string& err_path, int& pipe_read_end, bool own_group = false) {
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
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addchdir_np(&actions, run.dir.path().c_str());
    // In a group of its own the tool stands as a terminal's foreground job does.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (own_group) {
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    }
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    pipe_read_end = out[0];
    return pid;
}

// The tool started in the background, and the stand-ins it started; what a failed test leaves
// running is killed when the test ends.
class Started {
  public:
    explicit Started(pid_t tool) : tool_(tool) {}
    ~Started() {
        for (pid_t pid : stand_ins_) ::kill(pid, SIGKILL);
        if (tool_ > 0) {
            ::kill(tool_, SIGKILL);
            ::waitpid(tool_, nullptr, 0);
        }
    }
    void add_stand_in(pid_t pid) { stand_ins_.push_back(pid); }
    // The signal the tool ended by, once it has ended; 0 when it exited, -1 when it would not end.
    int ending_signal() {
        if (!reached_before_end(tool_, [] { return false; }) && !ended(tool_)) return -1;
        int status = 0;
        if (::waitpid(std::exchange(tool_, -1), &status, 0) < 0) return -1;
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }

  private:
    pid_t tool_;
    std::vector<pid_t> stand_ins_;
};

}  // namespace

// A signal from outside while one of the tool's tools runs: the tool passes it on, removes what
// the cleanup would remove and dies by that signal.
TEST(SignalCleanup, SignalWhileAToolRuns) {
    struct Stage {
        std::string name;
        std::string stand_in;
        std::vector<std::string> args;
        bool with_ctors;
        std::vector<std::string> left;
    };
    // The stand-in tells the test it runs, then waits for nothing that comes: only the signal
    // passed on ends it.
    const std::string report_and_hold =
        "echo \"started $$\" > \"$EVENTS/report\"; exec cat \"$EVENTS/hold\" > /dev/null";
    const Stage stages[] = {
        // Before plk_tmp.o has been opened the cleanup is not armed: the stale plk_tmp.s stays,
        // but what the interrupted linker left in plk_tmp.o goes once it has ended.
        {"first link", "fake-ld", {"-o", "m.plk", "a.o"}, false, {"plk_tmp.s"}},
        {"second link", "fake-ld", {"-o", "m.plk", "a.o"}, true, no_files()},
        {"assembler", "fake-as", {"-o", "m.plk", "a.o", "-I", "imp.a"}, false, {"m.plk"}},
        {"resolver", "zev3era", {"-o", "m.plk", "a.o", "-Y", "imp.a"}, false, {"m.plk"}},
        {"compiler", "fake-cc", {"-o", "m.plk", "a.o", "-Y", "imp.a"}, false, {"m.plk"}},
        // The archiver has begun the library and a temporary of its own beside it: both go.
        {"archiver", "fake-ar", {"-o", "m.plk", "a.o", "-I", "imp.a"}, false, {"m.plk"}},
    };
    for (int number : signals) {
        for (const Stage& stage : stages) {
            SCOPED_TRACE(stage.name + " SIG" + signal_name(number));
            FaultRun run;
            Events events;
            run.options.env["EVENTS"] = events.path();
            run.set_linker_output(linker_output(3, false, stage.with_ctors));
            // A stale plk_tmp.s from an earlier run: removed only once the cleanup is armed.
            write_file(run.dir.file("plk_tmp.s"), {'o', 'l', 'd'});
            std::string body = report_and_hold;
            if (stage.name == "first link") body = "ln -f good.o plk_tmp.o; " + report_and_hold;
            if (stage.name == "second link")
                body = "case \" $* \" in *' plk_tmpi.o '*) " + report_and_hold +
                       " ;; esac; ln -f good.o plk_tmp.o";
            if (stage.stand_in == "fake-as") body = "cp plk_tmp.s plk_tmp.o; " + report_and_hold;
            if (stage.stand_in == "zev3era") body = "echo 'int x;' > plk_tmp.c; " + report_and_hold;
            if (stage.stand_in == "fake-cc") body = "echo '# x' > plk_tmp.s; " + report_and_hold;
            if (stage.stand_in == "fake-ar")
                body = "head -c 5 \"$3\" > \"$2\"; : > \"$(dirname \"$2\")/stAbCdEf\"; " +
                       report_and_hold;
            run.tool(stage.stand_in, body);

            int out = -1;
            pid_t pid = start_in_background(run, stage.args, events.path() + "/err", out);
            ASSERT_GT(pid, 0);
            Started started(pid);
            std::optional<std::string> report = events.next_report(pid);
            ASSERT_TRUE(report) << "the stand-in never ran";
            const pid_t stand_in = std::stoi(report->substr(report->find(' ') + 1));
            started.add_stand_in(stand_in);
            ::kill(pid, number);
            const int ended_by = started.ending_signal();
            ::close(out);
            ASSERT_EQ(ended_by, number) << "the run did not end by the signal";
            EXPECT_EQ(read_file(events.path() + "/err"), std::vector<uint8_t>{});
            EXPECT_EQ(run.left_files(), stage.left);
            // Passed on and waited for: the stand-in is gone with the tool.
            EXPECT_NE(::kill(stand_in, 0), 0) << "the stand-in outlived the tool";
        }
    }
}

// What a tool started and left running when the signal came ends before the cleanup: nothing
// of it appears afterwards. Here it ignores every signal and, let go, writes the assembler text
// late: a stand-in compiler's background job, and the real compiler's own worker, held by the
// wrapper the driver runs it through. A terminal's interrupt reaches the run's whole group, the
// tool's group is another: the run passes it on all the same.
TEST(SignalCleanup, WhatAToolLeftRunningEndsBeforeTheCleanup) {
    struct Compiler {
        std::string name;
        bool real;
    };
    for (const Compiler& compiler : {Compiler{"stand-in", false}, Compiler{"real", true}}) {
        if (compiler.real && !toolchain_available()) continue;
        for (int number : signals) {
            SCOPED_TRACE(compiler.name + " compiler SIG" + signal_name(number));
            FaultRun run;
            Events events;
            run.options.env["EVENTS"] = events.path();
            run.set_linker_output(linker_output(3, false, false));
            const std::string held = "trap '' INT TERM HUP; read x < \"$EVENTS/release\"; ";
            if (compiler.real) {
                run.tool("hold-cc1",
                         "case \"$1\" in *cc1) echo \"started 0 $$\" > "
                         "\"$EVENTS/report\"; " +
                             held + ";; esac; exec \"$@\"");
                run.options.env["PLK_CC"] =
                    cross_tool("gcc") + " -wrapper " + run.dir.file("bin/hold-cc1");
            } else {
                run.tool("fake-cc", "( " + held + "echo late > plk_tmp.s ) &\n" +
                                        "echo \"started $$ $!\" > \"$EVENTS/report\"\n" +
                                        "exec cat \"$EVENTS/hold\" > /dev/null");
            }
            int out = -1;
            pid_t pid = start_in_background(run, {"-o", "m.plk", "a.o", "-Y", "imp.a"},
                                            events.path() + "/err", out, /*own_group=*/true);
            ASSERT_GT(pid, 0);
            Started started(pid);
            std::optional<std::string> report = events.next_report(pid);
            ASSERT_TRUE(report) << "the compiler never ran";
            const Events::Reported reported = Events::reported(*report);
            const pid_t stand_in = reported.stand_in, late_writer = reported.late_writer;
            ASSERT_GT(late_writer, 0) << *report;
            if (stand_in > 0) started.add_stand_in(stand_in);
            started.add_stand_in(late_writer);
            ::kill(number == SIGINT ? -pid : pid, number);
            const int ended_by = started.ending_signal();
            ::close(out);
            ASSERT_EQ(ended_by, number) << "the run did not end by the signal";
            const bool outlived = ::kill(late_writer, 0) == 0;
            EXPECT_FALSE(outlived) << "what the compiler started outlived the run";
            if (outlived) {
                // Show what it does then: it writes after the cleanup.
                events.release(late_writer);
                reached_before_end(late_writer, [&] { return ::kill(late_writer, 0) != 0; });
            }
            EXPECT_EQ(run.left_files(), std::vector<std::string>{"m.plk"});
        }
    }
}

// Without a signal too: what a tool leaves running in its group is waited for before the run
// goes on, so it cannot write after the cleanup either.
TEST(SignalCleanup, WhatAToolLeftRunningIsAwaited) {
    FaultRun run;
    Events events;
    run.options.env["EVENTS"] = events.path();
    run.set_linker_output(linker_output(3, false, false));
    run.tool("fake-cc",
             "( read x < \"$EVENTS/release\"; echo '# late' > plk_tmp.s ) &\n"
             "echo \"started $$ $!\" > \"$EVENTS/report\"\n"
             "echo '# x' > plk_tmp.s");
    // The assembler sees the text the late job wrote: the run went on only once it had ended.
    run.tool("fake-as", "grep -q late plk_tmp.s || exit 3; cp plk_tmp.s plk_tmp.o");
    int out = -1;
    pid_t pid = start_in_background(run, {"-o", "m.plk", "a.o", "-Y", "imp.a"},
                                    events.path() + "/err", out);
    ASSERT_GT(pid, 0);
    Started started(pid);
    std::optional<std::string> report = events.next_report(pid);
    ASSERT_TRUE(report) << "the stand-in never ran";
    const Events::Reported reported = Events::reported(*report);
    const pid_t stand_in = reported.stand_in, late_writer = reported.late_writer;
    ASSERT_GT(late_writer, 0) << *report;
    started.add_stand_in(late_writer);
    const bool waits = reached_before_end(pid, [&] {
        long call = blocked_call(pid).first;
        return ::kill(stand_in, 0) != 0 && (call == SYS_wait4 || call == SYS_waitid) &&
               run.log().find("fake-as") == std::string::npos;
    });
    EXPECT_TRUE(waits) << "the run went on without waiting for what its tool left running";
    events.release(late_writer);
    EXPECT_EQ(started.ending_signal(), 0);
    ::close(out);
    reached_before_end(late_writer, [&] { return ::kill(late_writer, 0) != 0; });
    EXPECT_EQ(run.left_files(), (std::vector<std::string>{"imp.a", "m.plk"}));
}

TEST(SignalCleanup, SignalWhileTheModuleIsBeingWritten) {
    for (int number : signals) {
        SCOPED_TRACE("SIG" + signal_name(number));
        FaultRun run;
        Events events;
        // -V prints a line per export after the module file has been made: far more than a
        // pipe holds, so the run stops there with the module open.
        run.set_linker_output(linker_output(6000, false, false));
        int pipe_read_end = -1;
        pid_t pid = start_in_background(run, {"-V", "-o", "m.plk", "a.o"}, events.path() + "/err",
                                        pipe_read_end);
        ASSERT_GT(pid, 0);
        Started started(pid);
        // The module is written as a new file beside its name, renamed once complete.
        auto being_written = [&] {
            for (const std::string& name : run.dir.entries())
                if (name.rfind(".m.plk.", 0) == 0) return !run.dir.exists("m.plk");
            return false;
        };
        bool blocked = reached_before_end(pid, [&] {
            auto [call, fd] = blocked_call(pid);
            return call == SYS_write && fd == 1 && being_written();
        });
        ASSERT_TRUE(blocked) << "the tool never stopped in a write of standard output";
        kill(pid, number);
        const int ended_by = started.ending_signal();
        close(pipe_read_end);
        ASSERT_EQ(ended_by, number) << "the run did not end by the signal";
        EXPECT_EQ(run.left_files(), no_files());
    }
}

// The signal goes on to the running tool, and the run waits for it: nothing the tool does on
// its way out happens after the cleanup. The stand-in, signalled, holds until the test has seen
// the run waiting for it.
TEST(SignalCleanup, SignalIsPassedOnToTheToolAndAwaited) {
    for (int number : signals) {
        SCOPED_TRACE("SIG" + signal_name(number));
        FaultRun run;
        Events events;
        run.options.env["EVENTS"] = events.path();
        run.options.env["SIG"] = signal_name(number);
        run.tool("fake-ld",
                 "cat \"$EVENTS/hold\" > /dev/null & held=$!\n"
                 "trap 'kill $held; echo got-$SIG > \"$EVENTS/report\"; "
                 "read x < \"$EVENTS/release\"; echo got-$SIG > late; exit 0' $SIG\n"
                 "echo \"started $$\" > \"$EVENTS/report\"\n"
                 "wait $held");
        int out = -1;
        pid_t pid = start_in_background(run, {"-o", "m.plk", "a.o"}, events.path() + "/err", out);
        ASSERT_GT(pid, 0);
        Started started(pid);
        std::optional<std::string> report = events.next_report(pid);
        ASSERT_TRUE(report) << "the stand-in never ran";
        started.add_stand_in(std::stoi(report->substr(report->find(' ') + 1)));
        ::kill(pid, number);
        ASSERT_EQ(events.next_report(pid), "got-" + signal_name(number))
            << "the signal was not passed on";
        bool waits = reached_before_end(pid, [&] {
            long call = blocked_call(pid).first;
            return call == SYS_wait4 || call == SYS_waitid;
        });
        EXPECT_TRUE(waits) << "the run ended without waiting for its tool";
        events.release(pid);
        const int ended_by = started.ending_signal();
        ::close(out);
        ASSERT_EQ(ended_by, number) << "the run did not end by the signal";
        ASSERT_TRUE(run.dir.exists("late"));
        EXPECT_EQ(read_text(run.dir.file("late")), "got-" + signal_name(number) + "\n");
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
        run.tool("fake-ld", "cat /proc/$$/status > sigs; kill -INT $PPID; ln -f good.o plk_tmp.o");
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
