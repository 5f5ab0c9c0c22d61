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

// What the module build and the listing read are records of their own rooms; the options are
// made of them and the rest.
struct BuildOptions : ModuleSettings, ListingRequest {
    bool autoresolved_import = false;
    std::optional<std::string> import_library_path;
    std::optional<std::string> module_path;
    int32_t object_count = 0;
};

// The last path component without its extension; leading dots are kept.
std::string module_base_name(const std::string& path);

// Fills the options from argv (argv[0] included) and appends the linker's arguments to
// `command`. Names the program (set_program_name): argv[0], or "derure" in legacy mode. Help
// and the legacy usage line print and end the run with status_usage (`show_help`).
BuildOptions parse_command_line(const std::vector<std::string>& argv, LinkerCommand& command);

// The validation table; may set module_path to output_path. Ends the run with `fail_usage` on a
// missing name.
void validate_options(BuildOptions& options);

// What the import library is made from: the options' module and library, and the tools.
ImportRequest import_request(const BuildOptions& options, const ToolSettings& settings);

}  // namespace plk
