// plk_measure: runs a command several times and prints its median wall time and its peak memory
// (the largest resident set of the command and the children it waited for).
//
//   plk_measure [--runs N] [--chdir DIR] [--rm PATH]... [--stdout FILE] [--pair RATIO]...
//               -- PROGRAM ARGS... [::: PROGRAM ARGS...]...
//
// Prints "median=S min=S max=S maxrss_kib=K status=X"; X is the first non-zero status, if any.
// Files named with --rm are removed before every run, outside the timed part. Several commands,
// each after a ":::", are run in turns, one run of each per round (the round's first command
// moving on by one each round), and get a line each, in the order given: figures that are to be
// compared then see the machine in the same state, which on a shared machine can change within
// seconds.
//
// A comparison of commands is taken round by round: each --pair RATIO (commands numbered from 1 in
// the order given) is "A/B", the ratio of A's time to B's in the same round, "A-C/B", A's time
// less C's over B's (a command's own part, C doing the rest of A's work), or "A-C/B-C", two
// commands' own parts compared. After the commands' lines each pair gets
// "pair RATIO median=R min=R max=R numerator=S": the median, smallest and largest of the rounds'
// ratios, and the median of the rounds' numerators in seconds.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: plk_measure [--runs N] [--chdir DIR] [--rm PATH]... [--stdout FILE]\n"
                 "                   [--pair A/B | --pair A-C/B | --pair A-C/B-C]...\n"
                 "                   -- PROGRAM ARGS...\n"
                 "                   [::: PROGRAM ARGS...]...\n");
    std::exit(2);
}

double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One side of a comparison, commands numbered from 0 here: a command's time, less another's.
struct Term {
    size_t command = 0;
    std::optional<size_t> less;

    double in(const std::vector<std::vector<double>>& times, int run) const {
        double value = times[command][run];
        if (less) value -= times[*less][run];
        return value;
    }
};

// A comparison of commands: top / bottom, round by round.
struct Pair {
    std::string ratio;
    Term top, bottom;
};

size_t command_number(const std::string& text) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end || n < 1) usage();
    return n - 1;
}

Term parse_term(const std::string& text) {
    Term term;
    const size_t minus = text.find('-');
    term.command = command_number(text.substr(0, minus));
    if (minus != std::string::npos) term.less = command_number(text.substr(minus + 1));
    return term;
}

Pair parse_pair(const std::string& ratio) {
    const size_t slash = ratio.find('/');
    if (slash == std::string::npos) usage();
    return Pair{ratio, parse_term(ratio.substr(0, slash)), parse_term(ratio.substr(slash + 1))};
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    std::vector<std::string> remove;
    const char* stdout_path = nullptr;
    std::vector<Pair> pairs;
    int i = 1;
    for (; i < argc; ++i) {
        std::string opt = argv[i];
        if (opt == "--") {
            ++i;
            break;
        }
        if (i + 1 >= argc) usage();
        const char* value = argv[++i];
        if (opt == "--runs") {
            runs = std::atoi(value);
        } else if (opt == "--chdir") {
            if (chdir(value) != 0) {
                std::perror(value);
                return 2;
            }
        } else if (opt == "--rm") {
            remove.emplace_back(value);
        } else if (opt == "--stdout") {
            stdout_path = value;
        } else if (opt == "--pair") {
            pairs.push_back(parse_pair(value));
        } else {
            usage();
        }
    }
    if (i >= argc || runs < 1) usage();
    struct Command {
        std::vector<char*> argv;
        std::vector<double> times;
        long maxrss = 0;
        int first_failure = 0;
    };
    std::vector<Command> commands(1);
    for (; i < argc; ++i) {
        if (std::strcmp(argv[i], ":::") == 0) {
            commands.emplace_back();
            continue;
        }
        commands.back().argv.push_back(argv[i]);
    }
    for (Command& command : commands) {
        if (command.argv.empty()) usage();
        command.argv.push_back(nullptr);
    }
    for (const Pair& pair : pairs)
        for (const Term& term : {pair.top, pair.bottom})
            if (std::max(term.command, term.less.value_or(0)) >= commands.size()) usage();

    for (int run = 0; run < runs; ++run) {
        for (size_t k = 0; k < commands.size(); ++k) {
            Command& command = commands[(run + k) % commands.size()];
            for (const std::string& path : remove) unlink(path.c_str());
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            if (stdout_path)
                posix_spawn_file_actions_addopen(&actions, 1, stdout_path,
                                                 O_WRONLY | O_CREAT | O_TRUNC, 0644);
            double start = now();
            pid_t pid = 0;
            int err = posix_spawnp(&pid, command.argv[0], &actions, nullptr, command.argv.data(),
                                   environ);
            posix_spawn_file_actions_destroy(&actions);
            if (err != 0) {
                std::fprintf(stderr, "plk_measure: cannot run %s: %s\n", command.argv[0],
                             std::strerror(err));
                return 2;
            }
            int status = 0;
            rusage usage{};
            while (wait4(pid, &status, 0, &usage) < 0) {
                if (errno != EINTR) {
                    std::perror("wait4");
                    return 2;
                }
            }
            command.times.push_back(now() - start);
            command.maxrss = std::max(command.maxrss, usage.ru_maxrss);
            int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            if (code != 0 && command.first_failure == 0) command.first_failure = code;
        }
    }
    int failed = 0;
    for (const Command& command : commands) {
        const auto [low, high] = std::minmax_element(command.times.begin(), command.times.end());
        std::printf("median=%.6f min=%.6f max=%.6f maxrss_kib=%ld status=%d\n",
                    median_of(command.times), *low, *high, command.maxrss, command.first_failure);
        if (command.first_failure != 0) failed = 1;
    }
    std::vector<std::vector<double>> times;
    for (const Command& command : commands) times.push_back(command.times);
    for (const Pair& pair : pairs) {
        std::vector<double> ratios, numerators;
        for (int run = 0; run < runs; ++run) {
            const double numerator = pair.top.in(times, run);
            numerators.push_back(numerator);
            ratios.push_back(numerator / pair.bottom.in(times, run));
        }
        const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
        std::printf("pair %s median=%.4f min=%.4f max=%.4f numerator=%.6f\n", pair.ratio.c_str(),
                    median_of(ratios), *low, *high, median_of(numerators));
    }
    return failed;
}
