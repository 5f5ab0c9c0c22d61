// Running outside tools: an argument vector through posix_spawnp, never a shell.
#pragma once

#include <string>
#include <vector>

#include "driver/linker_command.hpp"

namespace plk {

struct ToolStatus {
    enum class Kind { exited, not_started, signaled };
    Kind kind = Kind::exited;
    int code = 0;   // exit status (exited) or signal number (signaled)
    int error = 0;  // errno of the failed start (not_started)

    bool succeeded() const { return kind == Kind::exited && code == 0; }
};

// words[0] is a tool setting and is split into words as a shell would (split_tool_words); every
// other word reaches the tool as one argument, whatever it holds. Waits for the tool to end.
ToolStatus run_tool(const std::vector<std::string>& words);

// Returns on success. A tool that could not start: "<word>: <system error text>\n", status -1.
// A tool killed by a signal: "<word>: terminated by signal N\n", status 128 + N. Any other
// failure: the tool's own status, nothing printed.
void exit_on_tool_failure(const ToolStatus& status, const std::string& word);

// The first link, judged with the word "ld". plk_tmp.o is cleared first; an interrupt while the
// linker runs removes what it has written, once it has ended.
void run_first_link(const LinkerCommand& command);

}  // namespace plk
