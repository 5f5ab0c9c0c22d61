// The frame the three programs share: what each main does around its run (the signal cleanup
// first, an ended run or an unexpected exception turned into a status, the exit cleanup last),
// and the help and usage errors of their argument loops.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace plk {

// Runs `run` on the argument words (`default_name` when there are none) and returns the status
// for the calling process, its low eight bits.
int program_main(int argc, char** argv, const char* default_name,
                 const std::function<int(const std::vector<std::string>&)>& run);

// `text` (a help or usage text) on standard output, checked as `flush_standard_output` checks it,
// then the end of the run with `status`.
[[noreturn]] void show_help(const std::string& text, int status);

// The words every small program's argument loop knows: "--" (ends the options: `options_ended`
// is set), "-h" and "--help" (`help` shown, status_ok), "--version" (`show_version` of
// `program`). False for any other word.
bool take_shared_option(const std::string& word, const char* program, const char* help,
                        bool& options_ended);

// An option the program does not know, refused by `fail_usage`.
[[noreturn]] void fail_unknown_option(const std::string& word);

// A command line that cannot be run: `text` in `diagnostic`'s form (which shows the control
// bytes of the words it echoes) with the pointer to -h; status_usage.
[[noreturn]] void fail_usage(const std::string& text);

}  // namespace plk
