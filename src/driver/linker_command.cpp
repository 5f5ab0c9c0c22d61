#include "driver/linker_command.hpp"

#include <cstdio>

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

}  // namespace plk
