// One walk over the linker output's symbols: exports, unresolved symbols, _init/_fini, .bss.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "coff/object_image.hpp"
#include "module/module_format.hpp"
#include "module/module_settings.hpp"
#include "support/output_file.hpp"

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
// end the run with status -3 after the walk, too many references with status -4 at once; both
// abandon `output` first.
ModuleTables classify_symbols(const ObjectImage& image, const ModuleSettings& options,
                              ExtendedModuleHeader& header, OutputFile& output);

// Whether the walk can print nothing but the warnings of absolute symbols (which the walk in two
// steps prints in the same order): an extended module, unresolved symbols allowed, not verbose.
// Its only failures are then a corrupt name and too many references.
bool walk_prints_nothing(const ModuleSettings& options);

// The tables of the defined symbols: the export table and bss_start final, init_offset and
// fini_offset of the header filled in.
using DefinedSymbolsDone = std::function<void(const ModuleTables& defined)>;

// The same walk, and the same results and first failure, in two steps when walk_prints_nothing:
// the defined symbols first, then `defined_done` (not when a corrupt name ends the run), then the
// references are grouped and the undefined symbols taken. Otherwise as classify_symbols, and
// `defined_done` is not called.
ModuleTables classify_symbols(const ObjectImage& image, const ModuleSettings& options,
                              ExtendedModuleHeader& header, OutputFile& output,
                              const DefinedSymbolsDone& defined_done);

// The relocation list classify_symbols made (the r_vaddr of every kept relocation in table order,
// 4 little-endian bytes each); the tables give it up.
std::vector<uint8_t> take_relocation_list(const ObjectImage& image, ModuleTables& tables);

// Threads for the passes over the relocation table and for the defined symbols' walk: 0 (the
// default) uses up to 4 on large tables and machines with more than one core; another count is
// used whatever the size. Returns the count set before.
unsigned set_table_workers(unsigned count);

// The shares a pass over a relocation table of `reloc_count` entries is cut into, as above.
unsigned relocation_shares(uint32_t reloc_count);

}  // namespace plk
