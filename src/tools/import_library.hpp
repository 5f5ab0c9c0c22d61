// Static import libraries for extended modules.
#pragma once

#include <string>
#include <vector>

#include "driver/options.hpp"
#include "driver/tool_settings.hpp"

namespace plk {

// Letters and digits kept (lower case raised), every other byte '_'.
std::string module_identifier(const std::string& module_name);

// The assembly text (loader entry points, name list, stubs) for a module name and its exports.
std::string import_library_text(const std::string& module_name, const std::vector<std::string>& exports);

// -I / -Y: reads module_path, writes plk_tmp.s, runs the assembler and the archiver.
void make_import_library(const BuildOptions& options, const ToolSettings& settings);

}  // namespace plk
