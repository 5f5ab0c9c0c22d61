#include "support/run_tool.hpp"

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "support/cleanup_registry.hpp"
#include "support/failure.hpp"
#include "support/signals.hpp"

extern char** environ;

namespace plk {

namespace {

// Starts the tool with the caught signals held back until its id is recorded, so an interrupt
// is always passed on to a tool that has started; the child gets their default actions. 0, or
// the error of the failed start.
int start_tool(std::vector<std::string>& args, pid_t& pid) {
    std::vector<char*> argp;
    argp.reserve(args.size() + 1);
    for (std::string& arg : args) argp.push_back(arg.data());
    argp.push_back(nullptr);
    const sigset_t& caught = caught_signals();
    sigset_t previous_mask;
    ::pthread_sigmask(SIG_BLOCK, &caught, &previous_mask);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigdefault(&attributes, &signals_defaulted_for_tools());
    posix_spawnattr_setsigmask(&attributes, &previous_mask);
    // A group of its own: a signal reaches the tool and everything it starts at once.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    int error = posix_spawnp(&pid, argp[0], nullptr, &attributes, argp.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (error == 0) {
        set_running_group(pid);
        set_running_child(pid);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    return error;
}

// Waits until nothing is left of the process group of the tool `leader`, which has ended: what it
// started there and left running is the run's child now, and may still be writing.
void collect_tool_group(pid_t leader) {
    while (::waitpid(-leader, nullptr, 0) > 0 || errno == EINTR) {
    }
    set_running_group(0);
}

// The words after the tool's own go into plk_tmp.rsp; `args` becomes the tool's words and
// "@plk_tmp.rsp".
void move_words_to_file(std::vector<std::string>& args, size_t tool_words) {
    const std::vector<std::string> moved(args.begin() + static_cast<std::ptrdiff_t>(tool_words),
                                         args.end());
    const std::string text = response_file_text(moved);
    note_own_temporary(tmp_tool_words_name);
    int fd = create_temporary(tmp_tool_words_name);
    if (fd < 0) fail_cannot_write(tmp_tool_words_name);
    bool written = write_fully(fd, text.data(), text.size());
    written = ::close(fd) == 0 && written;
    if (!written) {
        std::remove(tmp_tool_words_name);
        forget_own_temporary(tmp_tool_words_name);
        fail_write(tmp_tool_words_name);
    }
    args.resize(tool_words);
    args.push_back(std::string("@") + tmp_tool_words_name);
}

}  // namespace

std::string operand_path(const std::string& path) {
    return !path.empty() && path[0] == '-' ? "./" + path : path;
}

std::string response_file_text(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) {
        if (word.empty()) text += "\"\"";
        for (char c : word) {
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
                c == '\'' || c == '"' || c == '\\')
                text += '\\';
            text += c;
        }
        text += '\n';
    }
    return text;
}

ToolStatus run_tool(const std::vector<std::string>& words) {
    ToolStatus status;
    std::vector<std::string> args =
        words.empty() ? std::vector<std::string>{} : split_tool_words(words[0]);
    if (args.empty()) {
        // An empty tool setting names no program at all.
        status.kind = ToolStatus::Kind::not_started;
        status.error = ENOENT;
        return status;
    }
    const size_t tool_words = args.size();
    args.insert(args.end(), words.begin() + 1, words.end());

    // The tool writes to the same streams: what this run has printed must come first.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid;
    int error = start_tool(args, pid);
    bool through_file = false;
    if (error == E2BIG && args.size() > tool_words) {
        move_words_to_file(args, tool_words);
        through_file = true;
        error = start_tool(args, pid);
    }
    // Removed once the tool has ended, whatever its status (a signal meanwhile removes it too).
    struct RemoveWords {
        bool active;
        ~RemoveWords() {
            if (!active) return;
            std::remove(tmp_tool_words_name);
            forget_own_temporary(tmp_tool_words_name);
        }
    } remove_words{through_file};
    if (error != 0) {
        status.kind = ToolStatus::Kind::not_started;
        status.error = error;
        return status;
    }
    // Wait without reaping first: until the child is reaped its id cannot be reused, so a
    // signal handled in between passes on to the right process.
    siginfo_t info;
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
        if (errno != EINTR) {
            set_running_child(0);
            set_running_group(0);
            status.kind = ToolStatus::Kind::not_started;
            status.error = errno;
            return status;
        }
    }
    set_running_child(0);
    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0) {
        if (errno != EINTR) {
            collect_tool_group(pid);
            status.kind = ToolStatus::Kind::not_started;
            status.error = errno;
            return status;
        }
    }
    collect_tool_group(pid);
    if (WIFSIGNALED(wait_status)) {
        status.kind = ToolStatus::Kind::signaled;
        status.code = WTERMSIG(wait_status);
    } else {
        status.kind = ToolStatus::Kind::exited;
        status.code = WEXITSTATUS(wait_status);
    }
    return status;
}

void exit_on_tool_failure(const ToolStatus& status, const std::string& word) {
    switch (status.kind) {
        case ToolStatus::Kind::not_started:
            fail(status_usage, word + ": " + std::strerror(status.error) + "\n");
        case ToolStatus::Kind::signaled:
            fail(128 + status.code,
                 word + ": terminated by signal " + std::to_string(status.code) + "\n");
        case ToolStatus::Kind::exited:
            if (status.code != 0) end_run(status.code);
            return;
    }
}

std::vector<std::string> split_tool_words(const std::string& setting) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;  // a quote pair alone ('' or "") makes an empty word
    const size_t size = setting.size();
    for (size_t i = 0; i < size; ++i) {
        char c = setting[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
            continue;
        }
        if (c == '\\' && i + 1 < size && setting[i + 1] == '\n') {
            ++i;  // line continuation: both characters vanish
            continue;
        }
        in_word = true;
        if (c == '\\') {
            if (i + 1 >= size) {
                word += c;  // a backslash at the very end stays itself
            } else {
                word += setting[++i];
            }
        } else if (c == '\'') {
            // Everything up to the closing quote is literal; an unclosed quote runs to the end.
            size_t end = setting.find('\'', i + 1);
            if (end == std::string::npos) end = size;
            word.append(setting, i + 1, end - i - 1);
            i = end;
        } else if (c == '"') {
            for (++i; i < size && setting[i] != '"'; ++i) {
                char d = setting[i];
                if (d == '\\' && i + 1 < size) {
                    char next = setting[i + 1];
                    if (next == '\n') {
                        ++i;
                        continue;
                    }
                    if (next == '"' || next == '\\' || next == '$' || next == '`') {
                        word += next;
                        ++i;
                        continue;
                    }
                }
                word += d;
            }
        } else {
            word += c;
        }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

}  // namespace plk
