// How far a COFF object reaches: the bound of what reading it may cost.
#pragma once

#include <cstdint>

#include "support/file_bytes.hpp"

namespace plk {

// Reads `file` as far as its headers, section contents, relocations, symbol table and string
// table reach, and no further: the headers first, then what they declare (the string table's
// size and a relocation count beyond 16 bits are read on the way). Parts that lie beyond the end
// of the file are simply not there; the readers judge what is missing. `sections` limits how
// many section headers count (the linker output has one). False when a read fails.
bool read_object_extent(FilePrefix& file, uint32_t sections);

}  // namespace plk
