#include "module/table_workers.hpp"

#include <algorithm>

#include "support/worker_threads.hpp"

namespace plk {
namespace {

constexpr unsigned max_workers = 4;
// Below these sizes a pass takes less time than handing its shares to helpers.
constexpr uint32_t parallel_relocations = 262144;
constexpr uint32_t parallel_symbols = 65536;
// Below this size of linker output the whole build takes less time on one thread.
constexpr uint64_t parallel_output_bytes = uint64_t{1} << 20;

unsigned shares(uint32_t count, uint32_t threshold) {
    const unsigned set = ThreadLimit::current().pass_shares;
    if (set != ThreadUse::automatic) return count == 0 ? 1 : std::min(set, count);
    return count < threshold ? 1 : worker_count(max_workers);
}

}  // namespace

bool threads_pay_for(uint64_t output_bytes) {
    return ThreadLimit::current().pass_shares != ThreadUse::automatic ||
           output_bytes >= parallel_output_bytes;
}

unsigned relocation_shares(uint32_t reloc_count) {
    return shares(reloc_count, parallel_relocations);
}

unsigned symbol_shares(uint32_t symbol_count) {
    return shares(symbol_count, parallel_symbols);
}

}  // namespace plk
