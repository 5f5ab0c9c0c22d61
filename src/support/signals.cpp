#include "support/signals.hpp"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/cleanup_registry.hpp"

namespace plk {
namespace {

constexpr int handled_signals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t caught;
sigset_t defaulted_for_tools;
volatile sig_atomic_t running_child = 0;
volatile sig_atomic_t running_group = 0;

// Async-signal-safe only: kill, waitpid, unlink, raise.
extern "C" void end_by_signal(int number) {
    const pid_t child = running_child;
    const pid_t group = running_group;
    // The tool and everything it started in its process group get the signal: a tool runs in a
    // group of its own, which a terminal's interrupt does not reach, and a signal sent to this
    // process alone would leave them writing their output after the cleanup.
    // (The tool leads its group: a tool that starts a group or session of its own keeps the id.)
    if (group > 0)
        ::kill(-group, number);
    else if (child > 0)
        ::kill(child, number);
    if (child > 0) {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        running_child = 0;
    }
    if (group > 0) {
        // What the tool leaves behind in its group may ignore the signal (a shell's background
        // jobs ignore SIGINT): once the tool has ended it is ended too, and collected (the run
        // is their reaper), so that none can write after the cleanup.
        ::kill(-group, SIGKILL);
        while (::waitpid(-group, nullptr, 0) > 0 || errno == EINTR) {
        }
        running_group = 0;
    }
    remove_files_after_signal();
    // SA_RESETHAND has restored the default action and SA_NODEFER leaves the signal unblocked,
    // so this ends the process and the parent sees death by the signal.
    ::raise(number);
}

}  // namespace

const sigset_t& cleanup_signals() {
    static const sigset_t set = [] {
        sigset_t signals;
        sigemptyset(&signals);
        for (int number : handled_signals) sigaddset(&signals, number);
        return signals;
    }();
    return set;
}

void install_signal_cleanup() {
    sigemptyset(&caught);
    for (int number : handled_signals) {
        struct sigaction previous {};
        if (::sigaction(number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = end_by_signal;
        sigemptyset(&action.sa_mask);
        // A second signal of the same kind ends the run at once, even while waiting for a tool.
        action.sa_flags = SA_RESETHAND | SA_NODEFER;
        if (::sigaction(number, &action, nullptr) == 0) sigaddset(&caught, number);
    }
    defaulted_for_tools = caught;
    // What a tool starts and leaves behind when it ends becomes this run's child, so that the
    // run can wait for it (see collect_tool_group).
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // A write beyond the file-size limit then fails with EFBIG and is reported like a full disk
    // (the partial module removed), instead of killing the run mid-write. Tools get the default.
    struct sigaction previous {};
    if (::sigaction(SIGXFSZ, nullptr, &previous) == 0 && previous.sa_handler == SIG_DFL &&
        ::signal(SIGXFSZ, SIG_IGN) != SIG_ERR)
        sigaddset(&defaulted_for_tools, SIGXFSZ);
}

const sigset_t& caught_signals() {
    return caught;
}

const sigset_t& signals_defaulted_for_tools() {
    return defaulted_for_tools;
}

void set_running_child(pid_t pid) {
    running_child = pid;
}

void set_running_group(pid_t group) {
    running_group = group;
}

}  // namespace plk
