/*
 * Builds the linker's argument vector as a fixed front followed by whatever the option parser
 * appends, and can print it as one line. The count of fixed words marks the border between the
 * two.
 */
#include "driver/linker_command.hpp"

#include <algorithm>
#include <cstdio>

#include "startup/startup_link.hpp"
#include "support/cleanup_registry.hpp"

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
    // Searching only the fixed front spares an -S passed through by the user, which stays in
    // place.
    const auto strip = std::find(command.entries.begin(), front_end, strip_debugging_word);
    if (strip == front_end) return;
    command.entries.erase(strip);
    // The count follows the erased word: 10 becomes 9, so entries[9] is now the first pass-through
    // argument.
    --command.fixed_words;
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
