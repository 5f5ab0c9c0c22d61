/*
 * Gives tests temporary folders and runs programs for them with their output captured. run_program
 * merges the child's environment, finds the program, spawns it on three pipes, serves these from
 * one poll loop until both outputs close, and then reaps the child. run_tool_binary puts the
 * configured tool's path in front of the arguments and goes through it. The path getters prefer an
 * environment variable to a built-in default.
 */
#include "testlib/process.hpp"

#include <fcntl.h>
#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace plk::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/plk-test-XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs a writable, zero-terminated
    // copy; the final name is read back from it.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buffer.data();
}

namespace {
void (*temp_dir_inspector)(const std::string&) = nullptr;
}  // namespace

// One inspector serves all TempDirs of the process. A new one replaces the last, and null turns
// inspection off.
void set_temp_dir_inspector(void (*inspect)(const std::string& path)) {
    temp_dir_inspector = inspect;
}

TempDir::~TempDir() {
    if (temp_dir_inspector) temp_dir_inspector(path_);
    // Errors go into a code that is ignored, since an exception leaving a destructor would end the
    // test program.
    std::error_code ignored;
    // Make read-only folders left by tests removable again.
    for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
        // The rights are added before the iterator's next step opens the folder, so the walk can
        // enter it.
        if (it->is_directory(ignored)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(path_, ignored);
}

bool TempDir::exists(const std::string& name) const {
    std::error_code ignored;
    // symlink_status does not follow links, so a dangling link counts as existing.
    return fs::exists(fs::symlink_status(file(name), ignored));
}

std::vector<std::string> TempDir::entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_)) names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order; sorting lets tests compare the list directly.
    std::sort(names.begin(), names.end());
    return names;
}

// argv must hold at least the program's name. A failure to make the pipes throws, while a failure
// to start the program comes back as a result with status 127 and the reason in err.
RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options) {
    std::map<std::string, std::string> env;
    if (!options.clear_env) {
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            // Splits at the first '=', so "A=b=c" gives A the value "b=c".
            size_t eq = entry.find('=');
            if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    // Applied after the inherited variables, so that a value replaces one and nullopt removes it.
    for (const auto& [name, value] : options.env) {
        if (value) env[name] = *value;
        else env.erase(name);
    }
    std::vector<std::string> env_words;
    for (const auto& [name, value] : env) env_words.push_back(name + "=" + value);
    std::vector<char*> envp;
    // These pointers lead into the strings of env_words, which must not grow or go away until the
    // spawn is done; hence the separate loop.
    for (std::string& w : env_words) envp.push_back(w.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);

    int in_pipe[2], out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps the original pipe ends out of the child, whose dup2 copies on 0, 1 and 2
    // lose the flag. Otherwise the child would hold the write end of its own input and not see it
    // end.
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // Takes effect in the child before the program is loaded, so a relative program path with a
    // slash is resolved from cwd.
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

    // PATH lookup in the child's environment, not the test's.
    std::string program = args[0];
    if (program.find('/') == std::string::npos) {
        auto path = env.find("PATH");
        std::string dirs = path == env.end() ? "/usr/bin:/bin" : path->second;
        size_t start = 0;
        while (start <= dirs.size()) {
            size_t colon = dirs.find(':', start);
            std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            // An empty PATH item means the current folder: "a::b" tries a, then ".", then b. A
            // name found nowhere stays bare, and posix_spawn does not search PATH for it.
            std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
            if (access(candidate.c_str(), X_OK) == 0) {
                program = candidate;
                break;
            }
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
    pid_t pid;
    // The child still sees argv[0] as the caller wrote it, not the path found above.
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the child's ends; while it held the write ends itself, the outputs could
    // not reach end of file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    RunResult result;
    if (rc != 0) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        close(err_pipe[0]);
        result.status = 127;
        result.err = std::string("spawn failed: ") + std::strerror(rc);
        return result;
    }
    size_t written = 0;
    // With nothing to send, the child sees the end of its input at once.
    if (options.input.empty()) {
        close(in_pipe[1]);
        in_pipe[1] = -1;
    }
    // Both outputs are drained in one loop, because reading them in turn could stall on a child
    // that has filled the other pipe.
    pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_pipe[1], POLLOUT, 0}};
    int open_reads = 2;
    // The outputs end when their last holder closes them, so a background process that inherited
    // them prolongs the run.
    while (open_reads > 0) {
        // The third entry is left out once the input is closed; for the outputs, poll skips a
        // negative descriptor.
        int n = poll(fds, in_pipe[1] >= 0 ? 3 : 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // At end of file poll may report POLLHUP alone. The read then returns 0, which closes
            // the descriptor.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
                char buffer[65536];
                ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
                if (got <= 0) {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open_reads;
                } else {
                    (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(got));
                }
            }
        }
        if (in_pipe[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t put = write(in_pipe[1], options.input.data() + written, options.input.size() - written);
            if (put > 0) written += static_cast<size_t>(put);
            // A partial write resumes at `written`. The pipe is closed after the last byte, or
            // when a write fails.
            if (put <= 0 || written == options.input.size()) {
                close(in_pipe[1]);
                in_pipe[1] = -1;
            }
        }
    }
    if (in_pipe[1] >= 0) close(in_pipe[1]);
    int wstatus = 0;
    struct rusage usage {};
    // wait4 also returns the child's resource usage, the source of peak_kib, and is retried when a
    // signal interrupts it.
    while (wait4(pid, &wstatus, 0, &usage) < 0 && errno == EINTR) {
    }
    result.peak_kib = usage.ru_maxrss;
    if (WIFEXITED(wstatus)) {
        result.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        result.signaled = true;
        // The shell's convention: signal 11 gives 139.
        result.status = 128 + WTERMSIG(wstatus);
    }
    return result;
}

// A variable that is set but empty counts as unset.
static std::string env_or(const char* name, const char* built_in) {
    const char* value = std::getenv(name);
    return value && *value ? value : built_in;
}

std::string tool_binary() { return env_or("PLK_BINARY", PLK_DEFAULT_BINARY); }
std::string resolver_binary() { return env_or("PLK_RESOLVER", PLK_DEFAULT_RESOLVER); }
std::string dump_binary() { return env_or("PLK_DUMP", PLK_DEFAULT_DUMP); }
std::string source_dir() { return env_or("PLK_SOURCE_DIR", PLK_DEFAULT_SOURCE_DIR); }
std::string test_data_dir() { return env_or("PLK_TEST_DATA", PLK_DEFAULT_TEST_DATA); }

RunResult run_tool_binary(const std::vector<std::string>& args, const RunOptions& options) {
    std::vector<std::string> argv{tool_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, options);
}

void write_script(const std::string& path, const std::string& body) {
    {
        // The inner block closes the stream, so the body is on disk before the caller can run the
        // script.
        std::ofstream f(path, std::ios::trunc);
        f << body;
    }
    chmod(path.c_str(), 0755);
}

// Searches the PATH of the test process itself, not one passed in RunOptions. An unset PATH is
// treated as one empty item, the current folder.
bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    size_t start = 0;
    while (true) {
        size_t colon = dirs.find(':', start);
        std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (access(((dir.empty() ? "." : dir) + "/" + program).c_str(), X_OK) == 0) return true;
        if (colon == std::string::npos) return false;
        start = colon + 1;
    }
}

}  // namespace plk::test
