// What each program's main does around its run: the signal cleanup first, an ended run or an
// unexpected exception turned into a status, the exit cleanup last.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace plk {

// Runs `run` on the argument words (`default_name` when there are none) and returns the status
// for the calling process, its low eight bits.
int program_main(int argc, char** argv, const char* default_name,
                 const std::function<int(const std::vector<std::string>&)>& run);

}  // namespace plk
