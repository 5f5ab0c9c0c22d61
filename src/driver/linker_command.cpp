#include "driver/linker_command.hpp"

#include <cstdio>

#include "support/run_tool.hpp"
#include "support/stage_times.hpp"
#include "support/temp_files.hpp"

namespace plk {

LinkerCommand start_linker_command(const ToolSettings& settings) {
    LinkerCommand command;
    command.entries = {settings.linker,
                       "-X",
                       "-S",
                       "-r",
                       "-o",
                       tmp_object_name,
                       "-L",
                       settings.library_dir,
                       "-T",
                       settings.linker_script};
    command.fixed_words = command.entries.size();
    return command;
}

void echo_linker_command(const LinkerCommand& command) {
    std::string line;
    for (const std::string& entry : command.entries) {
        line += entry;
        line += ' ';
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
}

void run_first_link(const LinkerCommand& command) {
    clear_temporary_name(tmp_object_name);
    note_own_temporary(tmp_object_name);
    ToolStatus status = run_tool(command.entries);
    // After a good link it stays noted until opening it arms the cleanup, so that no interrupt
    // in between leaves it behind; a failed link leaves it as the linker did.
    if (!status.succeeded()) forget_own_temporary(tmp_object_name);
    exit_on_tool_failure(status, "ld");
    stage_done("first link");
}

}  // namespace plk
