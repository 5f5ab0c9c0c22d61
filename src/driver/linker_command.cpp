#include "driver/linker_command.hpp"

#include <cstdio>

#include "startup/startup_link.hpp"
#include "support/cleanup_registry.hpp"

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

void echo_linker_command(const LinkerCommand& command, const StartupPrediction& prediction) {
    std::string line;
    for (const std::string& entry : command.entries) {
        line += entry;
        line += ' ';
    }
    for (const char* name : startup_object_names(prediction.choice)) {
        line += name;
        line += ' ';
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace plk
