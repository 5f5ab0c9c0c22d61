// Results that would destroy the run's inputs or vanish with its temporaries are refused before
// any tool runs.
#pragma once

#include <string>
#include <vector>

#include "driver/linker_command.hpp"
#include "driver/options.hpp"
#include "driver/tool_settings.hpp"

namespace plk {

// The module path, its debug companion's (-g) and the import library path are checked in turn.
// One whose name is longer than its folder takes: `fail_cannot_write`. One that names one of the
// fixed temporary files (it would be removed as one), or the same file (device and inode, or the
// same place when it does not exist yet) as an input (it is also an input): an object or archive
// named on the linker command or found there by -l in the -L folders as the linker finds it, the
// linker script, a -P module (whether or not it exists yet), a response file read
// (`response_files`) or, for the import library, its module: a message that says so,
// status_usage.
void refuse_lost_outputs(const BuildOptions& options, const LinkerCommand& command,
                         const ToolSettings& settings,
                         const std::vector<std::string>& response_files = {});

}  // namespace plk
