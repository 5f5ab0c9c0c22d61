// Running outside tools: an argument vector through posix_spawnp, never a shell.
#pragma once

#include <string>
#include <vector>

namespace plk {

struct ToolStatus {
    enum class Kind { exited, not_started, signaled };
    Kind kind = Kind::exited;
    int code = 0;   // exit status (exited) or signal number (signaled)
    int error = 0;  // errno of the failed start (not_started)

    bool succeeded() const { return kind == Kind::exited && code == 0; }
};

// A tool setting split into words as a shell splits them: blanks separate, single and double
// quotes and backslashes group, nothing is expanded. "i686-w64-mingw32-ld --oformat pe-i386"
// gives two words. An empty setting gives no words.
std::vector<std::string> split_tool_words(const std::string& setting);

// words[0] is a tool setting and is split into words as a shell would (split_tool_words); every
// other word reaches the tool as one argument, whatever it holds. Waits for the tool to end.
// Words beyond the system's argument limit go into plk_tmp.rsp (cleared first, removed once
// the tool has ended), and the tool gets "@plk_tmp.rsp" after its setting's words instead: the
// GNU tools read such a file as the words it holds. A file that cannot be written:
// `fail_cannot_write` (or `fail_write`).
ToolStatus run_tool(const std::vector<std::string>& words);

// A path as a tool's operand: one that starts with '-' gets "./" in front, so that no tool takes
// it for an option.
std::string operand_path(const std::string& path);

// The words of a response file that GNU tools read back as `words` (blanks, quotes and
// backslashes taken literally), one a line.
std::string response_file_text(const std::vector<std::string>& words);

// Returns on success. A tool that could not start: "<word>: <system error text>\n", status_usage.
// A tool killed by a signal: "<word>: terminated by signal N\n", status 128 + N. Any other
// failure: the tool's own status, nothing printed.
void exit_on_tool_failure(const ToolStatus& status, const std::string& word);

}  // namespace plk
