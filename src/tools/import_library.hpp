// Static import libraries for extended modules.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace plk {

// What the import library is made of: the module, the names, and the tools that assemble it.
struct ImportRequest {
    std::optional<std::string> module_path;
    // The module's name in the loader's calls (module_base_name of module_path).
    std::string module_name;
    std::optional<std::string> import_library_path;
    bool autoresolved_import = false;
    std::string compiler;  // a tool setting each, split into words when it runs
    std::string assembler;
    std::string archiver;
};

// Letters and digits kept (lower case raised), every other byte '_'.
std::string module_identifier(const std::string& module_name);

// The assembly text (loader entry points, name list, stubs) for a module name and its exports.
std::string import_library_text(const std::string& module_name,
                                const std::vector<std::string>& exports);

// -I / -Y: reads module_path, writes plk_tmp.s, runs the assembler and the archiver.
void make_import_library(const ImportRequest& request);

}  // namespace plk
