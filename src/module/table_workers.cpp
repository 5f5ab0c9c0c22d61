#include "module/table_workers.hpp"

#include <algorithm>

#include "support/worker_threads.hpp"

namespace plk {
namespace {

// The least work a share of a pass pays for (measured): a pass is cut into one share for each
// such part of its table, so a table below it is one share.
constexpr uint32_t relocations_per_share = 16384;
constexpr uint32_t symbols_per_share = 8192;
constexpr uint32_t stand_ins_per_share = 4096;
// Below this size of linker output the whole build takes less time on one thread.
constexpr uint64_t parallel_output_bytes = uint64_t{1} << 20;

unsigned shares(uint32_t count, uint32_t per_share) {
    const unsigned set = ThreadLimit::current().pass_shares;
    if (set != ThreadUse::automatic) return count == 0 ? 1 : std::min(set, count);
    return std::clamp(count / per_share, 1u, worker_count(max_allocating_workers));
}

}  // namespace

bool threads_pay_for(uint64_t output_bytes) {
    return ThreadLimit::current().pass_shares != ThreadUse::automatic ||
           output_bytes >= parallel_output_bytes;
}

unsigned relocation_shares(uint32_t reloc_count) {
    return shares(reloc_count, relocations_per_share);
}

unsigned symbol_shares(uint32_t symbol_count) {
    return shares(symbol_count, symbols_per_share);
}

unsigned stand_in_shares(uint32_t name_count) {
    return shares(name_count, stand_ins_per_share);
}

}  // namespace plk
