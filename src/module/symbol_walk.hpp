// The walk over the linker output's symbols, which makes the module's tables: exports, unresolved
// symbols, _init/_fini, the start of uninitialised data. What a symbol is comes from its record
// (symbol_records), whether and how a defined one is exported from symbol_roles, the references
// of the undefined ones from relocation_groups. The rule in its readable form (exports,
// _init/_fini, the start of uninitialised data, the unresolved symbols in table order):
// `expected_module` in tests/module/module_reference.hpp.
//
// The walk takes each symbol once, in two steps: the defined symbols first (a large table in
// contiguous shares on threads of their own, symbol_shares; one share for a legacy module,
// whose second export is an error), whose results do not depend on references; then, once the
// references are grouped, the undefined symbols in table order. What either step would print
// (verbose lines, warnings, unresolved-symbol messages) is kept with its symbol index and printed
// in symbol order when the walk is over, up to the first failure, so the lines and the first
// failure are those of one pass in table order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coff/object_image.hpp"
#include "module/module_settings.hpp"
#include "module/relocation_groups.hpp"
#include "module/symbol_records.hpp"

namespace plk {

// The module's tables, as the walk makes them.
struct ModuleTables {
    std::vector<uint8_t> export_table;
    uint32_t export_count = 0;
    std::vector<uint8_t> unresolved_table;
    uint32_t unresolved_count = 0;
    int32_t init_offset = -1;
    int32_t fini_offset = -1;
    uint32_t bss_start = 0;  // the start of uninitialised data: what the module stores
    // The r_vaddr of every relocation the module relocates, in table order, 4 little-endian
    // bytes each.
    UnzeroedBytes relocation_list;
};

// A line the walk prints, kept with the index of the symbol it is about.
struct WalkLine {
    uint32_t index;
    std::FILE* stream;
    std::string text;
};

// An undefined symbol, for the second step.
struct UndefinedSymbol {
    uint32_t index;
    std::string_view name;
};

// The walk under way.
struct SymbolWalk {
    ModuleTables tables;
    std::vector<WalkLine> defined_lines;
    std::vector<WalkLine> undefined_lines;
    std::vector<UndefinedSymbol> undefined;
    int32_t error_count = 0;
    // A name outside the string table: nothing behind it counts, and the run ends on it once
    // the lines before it are printed. The defined symbols' tables are final only without one.
    bool corrupt = false;
    std::optional<UndefinedSymbol> too_many;  // the first with too many references
};

// The first step: the defined symbols, in table order. The export table, its count, _init,
// _fini and bss_start are final when no corrupt name was found.
SymbolWalk walk_defined_symbols(const ObjectImage& image, const SymbolRecords& records,
                                const ModuleSettings& options);

// The second step: the undefined symbols with references, into the unresolved table, until the
// first with too many. A PC-relative reference to an absolute symbol (which no module can
// express) ends the run first.
void take_undefined_symbols(SymbolWalk& walk, const ObjectImage& image,
                            const RelocationGroups& groups, const ModuleSettings& options);

// Prints the walk's lines in symbol order and ends the run on its first failure: too many
// references (status_fatal), a corrupt name (status_file), counted problems (status_symbols),
// then, once verbose lines are out, a legacy module without its one export (status_fatal). Gives
// the tables, with the relocation list from `groups`.
ModuleTables finish_walk(SymbolWalk walk, RelocationGroups& groups, const ModuleSettings& options);

}  // namespace plk
