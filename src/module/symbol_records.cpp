#include "module/symbol_records.hpp"

#include <algorithm>
#include <vector>

#include "module/table_workers.hpp"
#include "support/worker_threads.hpp"

namespace plk {

SymbolRecords::SymbolRecords(const SymbolTable& symbols) : count_(symbols.count) {
    reserve_large(records_, size_t{count_} + 1);
    records_.resize(size_t{count_} + 1);
    records_[count_] = 0;
    // Large tables in shares, each beginning at a symbol's entry, never at an auxiliary one:
    // the entries are stepped through once to find where.
    const unsigned shares = symbol_shares(count_);
    std::vector<uint64_t> starts(shares + 1, count_);
    starts[0] = 0;
    uint64_t index = 0;
    for (unsigned next = 1; next < shares; ++next) {
        const uint64_t cut = share_bounds(count_, shares, next).begin;
        while (index < cut) index += 1 + uint64_t{symbols.entries[index].n_numaux};
        starts[next] = std::min<uint64_t>(index, count_);
    }
    std::vector<uint8_t> absolutes(shares, 0);
    run_in_shares(count_, shares, [&](unsigned c, uint64_t, uint64_t) noexcept {
        // Auxiliary entries' slots are cleared as they are passed.
        uint64_t cleared = starts[c];
        bool any_absolute = false;
        for (const auto& [index, entry] : SymbolRange(symbols.entries, starts[c], starts[c + 1])) {
            while (cleared < index) records_[cleared++] = 0;
            SymbolPlace place = SymbolPlace::section;
            if (entry.is_undefined())
                place = SymbolPlace::undefined;
            else if (entry.is_absolute())
                place = SymbolPlace::absolute;
            any_absolute = any_absolute || place == SymbolPlace::absolute;
            // A name outside the string table counts as none here; the walk ends the run on it.
            const bool is_public = !entry.is_static() && has_name(entry, symbols.strings);
            records_[index] = Record{entry.n_value} |
                              (Record{static_cast<uint8_t>(place)} << place_shift) |
                              (is_public ? public_bit : 0);
            cleared = uint64_t{index} + 1;
        }
        while (cleared < starts[c + 1]) records_[cleared++] = 0;
        absolutes[c] = any_absolute;
    });
    for (uint8_t any : absolutes) any_absolute_ = any_absolute_ || any != 0;
}

}  // namespace plk
