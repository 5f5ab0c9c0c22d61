// The tool run on a thread of its own, so a test can watch it block (on the folder's lock, in
// the open of a FIFO) and then let it go on or signal it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cli/fault_fixture.hpp"

namespace plk::test {

class BackgroundRun {
  public:
    // Starts the tool with `args` in run's folder and environment, through a shell that notes
    // the tool's process id (in bin/, among the stand-ins) before it becomes the tool.
    BackgroundRun(FaultRun& run, const std::vector<std::string>& args)
        : pid_file_(run.dir.file("bin/pid")) {
        std::vector<std::string> argv = {
            "/bin/sh", "-c", "echo $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0\" && exec \"$@\"",
            pid_file_};
        // The tool as the run starts it (through a change of user, when the run has one).
        for (const std::string& word : run.command()) argv.push_back(word);
        argv.insert(argv.end(), args.begin(), args.end());
        thread_ = std::thread([this, argv, options = run.options] {
            result_ = run_program(argv, options);
            done_ = true;
        });
    }
    ~BackgroundRun() {
        if (thread_.joinable()) thread_.join();
        std::remove(pid_file_.c_str());
    }
    BackgroundRun(const BackgroundRun&) = delete;
    BackgroundRun& operator=(const BackgroundRun&) = delete;

    // Waits until the tool itself (not the shell before it) sleeps in system call `number`
    // (SYS_flock, SYS_openat, ...), as /proc tells; false after a minute without it.
    bool wait_until_blocked_in(long number) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (pid_ <= 0) pid_ = read_pid();
            if (pid_ > 0 && runs_tool() && sleeps() && in_call() == number) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    pid_t pid() const { return pid_; }

    // Waits for the run to end; one that has not ended a minute on (a signal that does not
    // reach it, say) is killed and fails the test.
    RunResult finish() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done_ && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!done_) {
            ADD_FAILURE() << "the run did not end; killed";
            if (pid_ > 0) ::kill(pid_, SIGKILL);
        }
        if (thread_.joinable()) thread_.join();
        return result_;
    }

  private:
    std::string proc(const std::string& entry) const {
        return "/proc/" + std::to_string(pid_) + "/" + entry;
    }
    std::string read_text(const std::string& path) const {
        std::vector<uint8_t> bytes = read_file(path);
        return std::string(bytes.begin(), bytes.end());
    }
    pid_t read_pid() const { return static_cast<pid_t>(std::atoi(read_text(pid_file_).c_str())); }
    bool runs_tool() const {
        char exe[PATH_MAX] = {};
        ssize_t got = ::readlink(proc("exe").c_str(), exe, sizeof exe - 1);
        char* wanted = ::realpath(tool_binary().c_str(), nullptr);
        bool same = got > 0 && wanted != nullptr && std::string(exe) == wanted;
        std::free(wanted);
        return same;
    }
    bool sleeps() const {
        std::string stat = read_text(proc("stat"));
        size_t close_paren = stat.rfind(')');
        return close_paren != std::string::npos && stat.compare(close_paren, 3, ") S") == 0;
    }
    long in_call() const {
        std::string call = read_text(proc("syscall"));
        return call.empty() || call[0] < '0' || call[0] > '9' ? -1 : std::atol(call.c_str());
    }

    std::string pid_file_;
    pid_t pid_ = -1;
    std::thread thread_;
    std::atomic<bool> done_{false};
    RunResult result_;
};

}  // namespace plk::test
