// Reading existing extended modules for listing and import libraries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "module/module_format.hpp"

namespace plk {

struct ExportName {
    uint32_t offset;
    std::string_view name;  // points into ModuleFile::bytes
};

struct ModuleFile {
    std::string path;
    std::vector<uint8_t> bytes;
    ExtendedModuleHeader header;
};

// Cannot be opened: "<program>: cannot read PLK module `<path>'\n", -2. Shorter than 80 bytes,
// no "PLK1", element_size not -1, or tables outside the file: "<program>: the file `<path>' is
// not an extended PLK module\n", -2.
ModuleFile open_extended_module(const std::string& path);

// The tables walked as the listing walks them; a walk that leaves its table ends the run with
// the "not an extended PLK module" message.
std::vector<ExportName> read_export_names(const ModuleFile& module);
std::vector<std::string_view> read_unresolved_names(const ModuleFile& module);
std::vector<std::string_view> read_dependency_names(const ModuleFile& module);

}  // namespace plk
