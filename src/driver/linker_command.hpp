// The linker's argument vector: ten fixed entries, then the pass-through arguments.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "coff/startup_prediction.hpp"
#include "driver/tool_settings.hpp"
#include "support/temp_files.hpp"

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
void echo_linker_command(const LinkerCommand& command,
                         const std::optional<StartupPrediction>& prediction = std::nullopt);

// The first link, judged with the word "ld". plk_tmp.o is cleared first; an interrupt from the
// start of the link on removes what the linker has written, once it has ended (the cleanup,
// armed when the output is opened, takes over from there). When `prediction` asks for start-up
// or shutdown objects they are written and linked with it, and removed right after it; true when
// they were (an object that could not be written is left to the second link, which reports it).
bool run_first_link(const LinkerCommand& command,
                    const std::optional<StartupPrediction>& prediction = std::nullopt);

}  // namespace plk
