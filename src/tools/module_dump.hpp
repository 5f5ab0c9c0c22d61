// plkdump: what a module holds, as text for people or as one JSON document per module.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/module_reader.hpp"

namespace plk {

struct DumpRequest {
    bool relocations = false;  // -r: the relocation list too
    bool json = false;         // --json
    std::vector<std::string> modules;
};

// Dumps every module of the request in order on standard output. Each module is read whole and
// every table judged before any of its lines is printed; a damaged module ends the run there,
// with what was printed for the modules before it kept.
void dump_modules(const DumpRequest& request);

// One module's dump.
std::string module_dump_text(const ModuleFile& module, bool relocations);
std::string module_dump_text(const LegacyModuleFile& module, bool relocations);
std::string module_dump_json(const ModuleFile& module, bool relocations);
std::string module_dump_json(const LegacyModuleFile& module, bool relocations);

// `bytes` as a JSON string with its quotes: '"' and '\' escaped, every byte below 0x20, 0x7F and
// every byte from 0x80 as \u00XX of the byte, so that each character stands for one byte.
std::string json_string(std::string_view bytes);

}  // namespace plk
