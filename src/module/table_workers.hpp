// How many threads the passes over large symbol and relocation tables are cut into.
#pragma once

#include <cstdint>

namespace plk {

// The shares of the passes over the relocation table and of the defined symbols' walk follow the
// run's ThreadUse::pass_shares: automatic gives one share for each 16,384 relocations or 8,192
// symbols, up to the processors the run may use (at most 4); another count is used whatever the
// size.

// Whether a build from `output_bytes` bytes of linker output pays for helper threads: below
// 1 MB its steps take less time than handing them out (and a set count of pass shares always does).
bool threads_pay_for(uint64_t output_bytes);

// The shares a pass over a relocation table of `reloc_count` entries is cut into, as above.
unsigned relocation_shares(uint32_t reloc_count);

// The shares the walk over a symbol table of `symbol_count` entries is cut into, as above.
unsigned symbol_shares(uint32_t symbol_count);

// The shares the filing of `name_count` names of symbols that stand for others is cut into: one for
// each 4,096 names, as above otherwise.
unsigned stand_in_shares(uint32_t name_count);

}  // namespace plk
