// The debug companion of a module (-g): an ELF file beside it that debuggers, addr2line and
// objdump read, placed at the module's load address. It holds the linker output's debugging
// sections with their relocations applied (every address an offset into the module's section),
// the symbol table (static functions too) and the frame table, at the offsets they have in the
// module's section. Nothing of it reaches the module.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "coff/object_image.hpp"
#include "module/field_shape.hpp"
#include "module/symbol_records.hpp"
#include "support/output_file.hpp"

namespace plk {

// "m.plk" -> "m.plk.debug": the name the loader looks for beside a module.
std::string debug_companion_path(const std::string& module_path);

// The companion's bytes. `shape` is the section's field shape, from which the frame table is
// taken as the module stores it. A debugging section's relocation of a type other than the
// absolute and section-relative ones, or outside its section, ends the run (status -2).
std::vector<uint8_t> debug_companion(const ObjectImage& image, const SymbolRecords& records,
                                     const FieldShape& shape);

}  // namespace plk
