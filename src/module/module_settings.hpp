// What the module build reads of the command line, as plain values.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace plk {

struct ModuleSettings {
    bool legacy_mode = false;
    bool allow_unresolved = false;
    bool verbose = false;
    // -g: the linker keeps the debugging sections and the build writes the debug companion.
    bool debug_companion = false;
    std::optional<std::string> output_path;
    std::optional<std::string> description;
    std::vector<std::string> export_prefixes;
    std::vector<std::string> exclude_prefixes;
    std::vector<std::string> dependency_modules;
};

}  // namespace plk
