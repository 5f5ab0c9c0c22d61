// The command line: both syntaxes, the help text and validation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver/linker_command.hpp"
#include "driver/tool_settings.hpp"
#include "module/module_settings.hpp"
#include "tools/import_library.hpp"
#include "tools/list_modules.hpp"

namespace plk {

struct BuildOptions {
    std::string program_name;  // argv[0] as received; "derure" in legacy mode
    bool legacy_mode = false;
    bool allow_unresolved = false;
    bool autoresolved_import = false;
    bool verbose = false;
    bool show_dependencies = false;
    bool show_exports = false;
    bool show_unresolved = false;
    std::optional<std::string> output_path;
    std::optional<std::string> import_library_path;
    std::optional<std::string> module_path;
    std::optional<std::string> description;
    int32_t object_count = 0;
    std::vector<std::string> export_prefixes;
    std::vector<std::string> exclude_prefixes;
    std::vector<std::string> dependency_modules;
    // Every argument word after the program name as received (the listing selects from them).
    std::vector<std::string> arguments;
};

// The last path component without its extension; leading dots are kept.
std::string module_base_name(const std::string& path);

// Fills the options from argv (argv[0] included) and appends the linker's arguments to
// `command`. Help and the legacy usage line print and end the run with status -1.
BuildOptions parse_command_line(const std::vector<std::string>& argv, LinkerCommand& command);

// The validation table; may set module_path to output_path. Ends the run with status -1 on a
// missing name.
void validate_options(BuildOptions& options);

// The parts of the options each step reads: the module build, the listing, the import library
// (with the tools that make it).
ModuleSettings module_settings(const BuildOptions& options);
ListingRequest listing_request(const BuildOptions& options);
ImportRequest import_request(const BuildOptions& options, const ToolSettings& settings);

}  // namespace plk
