// What a symbol of the linker output is to the module: the rules the symbol walk and the
// grouping of references share, and the export policy (reserved names, prefix filters).
#pragma once

#include <cstdint>
#include <string_view>

#include "coff/coff_records.hpp"
#include "module/module_settings.hpp"

namespace plk {

inline constexpr int16_t absolute_section = -1;

// Static symbols and symbols without a name are none of the module's business; the others are
// defined (in the section, or absolute) or undefined.
enum class SymbolKind { skipped, defined, undefined };

inline SymbolKind symbol_kind(const SymbolEntry& entry, bool named) {
    if (!named || entry.n_sclass == C_STAT) return SymbolKind::skipped;
    return entry.n_scnum != 0 ? SymbolKind::defined : SymbolKind::undefined;
}

// What a defined symbol is to the module.
enum class DefinedRole { none, init, fini, exported };

// Only external symbols have a role; _init and _fini are the start-up and shutdown entries;
// names the module's own start-up code uses and those the options filter out are not exported.
DefinedRole defined_role(uint8_t n_sclass, std::string_view name, const ModuleSettings& options);

}  // namespace plk
