#include "driver/linker_command.hpp"

#include <algorithm>
#include <cstdio>

#include "module/startup_link.hpp"
#include "support/run_tool.hpp"
#include "support/stage_times.hpp"
#include "support/temp_files.hpp"

namespace plk {

namespace {

constexpr const char* strip_debugging_word = "-S";

}  // namespace

LinkerCommand start_linker_command(const ToolSettings& settings) {
    LinkerCommand command;
    command.entries = {settings.linker, "-X", strip_debugging_word, "-r", "-o",
                       tmp_object_name, "-L", settings.library_dir, "-T", settings.linker_script};
    command.fixed_words = command.entries.size();
    return command;
}

void keep_debugging_sections(LinkerCommand& command) {
    const auto front_end =
        command.entries.begin() + static_cast<std::ptrdiff_t>(command.fixed_words);
    const auto strip = std::find(command.entries.begin(), front_end, strip_debugging_word);
    if (strip == front_end) return;
    command.entries.erase(strip);
    --command.fixed_words;
}

void echo_linker_command(const LinkerCommand& command,
                         const std::optional<StartupPrediction>& prediction) {
    std::string line;
    for (const std::string& entry : command.entries) {
        line += entry;
        line += ' ';
    }
    if (prediction) {
        for (const char* name : startup_object_names(prediction->choice)) {
            line += name;
            line += ' ';
        }
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
}

bool run_first_link(const LinkerCommand& command,
                    const std::optional<StartupPrediction>& prediction) {
    clear_temporary_name(tmp_object_name);
    note_own_temporary(tmp_object_name);
    // The objects the module is predicted to need go with this link, as a second link would
    // have them.
    StartupObjects objects;
    if (prediction && prediction->wants_objects())
        objects = write_startup_objects(prediction->choice, prediction->pe);
    std::vector<std::string> words = command.entries;
    words.insert(words.end(), objects.names.begin(), objects.names.end());
    ToolStatus status = run_tool(words);
    remove_startup_objects(objects);
    // After a good link it stays noted until opening it arms the cleanup, so that no interrupt
    // in between leaves it behind; a failed link leaves it as the linker did.
    if (!status.succeeded()) forget_own_temporary(tmp_object_name);
    exit_on_tool_failure(status, "ld");
    stage_done("first link");
    return !objects.names.empty();
}

}  // namespace plk
