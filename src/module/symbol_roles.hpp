// What a defined symbol of the linker output is to the module: the export policy (reserved
// names, prefix filters).
#pragma once

#include <cstdint>
#include <string_view>

#include "module/module_settings.hpp"

namespace plk {

// What a defined symbol is to the module.
enum class DefinedRole { none, init, fini, exported };

// Only external symbols have a role; _init and _fini are the start-up and shutdown entries;
// names the module's own start-up code uses and those the options filter out are not exported.
DefinedRole defined_role(bool external, std::string_view name, const ModuleSettings& options);

}  // namespace plk
