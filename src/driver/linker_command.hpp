// The linker's argument vector: ten fixed entries, then the pass-through arguments.
#pragma once

#include <string>
#include <vector>

#include "driver/tool_settings.hpp"
#include "startup/startup_prediction.hpp"
#include "support/cleanup_registry.hpp"

namespace plk {

struct LinkerCommand {
    // entries[0] is the linker setting (split into words only when it runs); there is no null
    // entry: the vector's size marks the end.
    std::vector<std::string> entries;
    // The fixed front's words: those behind it are the pass-through arguments.
    size_t fixed_words = 0;
};

// ld -X -S -r -o plk_tmp.o -L <library_dir> -T <linker_script>
LinkerCommand start_linker_command(const ToolSettings& settings);

// For -g: the link keeps the debugging sections (the fixed front loses its -S), which the linker
// script leaves to it.
void keep_debugging_sections(LinkerCommand& command);

// Every entry followed by one blank, then a newline, on standard output; then the start-up and
// shutdown objects' names, each with its blank, when `prediction` has the first link carry them.
void echo_linker_command(const LinkerCommand& command, const StartupPrediction& prediction = {});

}  // namespace plk
