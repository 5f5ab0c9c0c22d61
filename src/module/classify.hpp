// One walk over the linker output's symbols: exports, unresolved symbols, _init/_fini, .bss. The
// rules of what a symbol is to the module are in symbol_roles, the grouping of its references in
// relocation_groups.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "coff/object_image.hpp"
#include "module/module_format.hpp"
#include "module/module_settings.hpp"
#include "module/table_workers.hpp"

namespace plk {

struct ModuleTables {
    std::vector<uint8_t> export_table;
    std::vector<uint8_t> unresolved_table;
    uint32_t bss_start = 0;
    int32_t error_count = 0;
    // Per symbol index: not 0 when its relocations stay out of the relocation list: 1 when they
    // were taken into the unresolved table, 2 when it is an absolute symbol.
    std::vector<uint8_t> consumed_symbols;
    // The relocation list as the walk's relocation pass made it (see take_relocation_list).
    std::optional<std::vector<uint8_t>> relocation_list;
};

// Fills export_count, unresolved_count, init_offset and fini_offset of `header`. Counted problems
// end the run with status -3 after the walk, too many references with status -4 at once; the
// owner of the module file abandons it (build_module).
ModuleTables classify_symbols(const ObjectImage& image, const ModuleSettings& options,
                              ExtendedModuleHeader& header);

// Whether the walk can print nothing but the warnings of absolute symbols: an extended module,
// unresolved symbols allowed, not verbose. Its only failures are then a corrupt name and too many
// references.
bool walk_prints_nothing(const ModuleSettings& options);

// The tables of the defined symbols: the export table and bss_start final, init_offset and
// fini_offset of the header filled in.
using DefinedSymbolsDone = std::function<void(const ModuleTables& defined)>;

// Called once the first step is over, in every mode, before any of the walk's results is judged
// or printed: a failure it throws ends the run ahead of anything the walk would say.
using DefinedStepOver = std::function<void()>;

// The same walk, and the same results, lines and first failure. The walk always takes the defined
// symbols first (a large table in shares on several threads, set_table_workers), then groups the
// references and takes the undefined symbols, and prints its lines in symbol order at the end;
// when walk_prints_nothing, `defined_done` is called between the two steps (not when a corrupt
// name ends the run). Otherwise it is not called. `step_over`, when there is one, is called
// before it, whatever the mode.
ModuleTables classify_symbols(const ObjectImage& image, const ModuleSettings& options,
                              ExtendedModuleHeader& header, const DefinedSymbolsDone& defined_done,
                              const DefinedStepOver& step_over = {});

// The relocation list classify_symbols made (the r_vaddr of every kept relocation in table order,
// 4 little-endian bytes each); the tables give it up.
std::vector<uint8_t> take_relocation_list(const ObjectImage& image, ModuleTables& tables);

}  // namespace plk
