#include "module/relocation_groups.hpp"

#include <cstring>

#include "module/table_workers.hpp"
#include "support/large_buffers.hpp"
#include "support/worker_threads.hpp"

namespace plk {
namespace {

// One share of the relocation table, [begin, end): per candidate id, the PC-relative and the other
// references (`count`, two per id, zeroed); returns the entries the relocation list keeps.
// Everything comes in as plain values, so that the loop keeps them in registers. Only a table
// with absolute symbols pays for looking them up; the first PC-relative reference to one, which
// a module cannot express, ends the share with its symbol in `refused`.
template <bool with_absolutes>
uint32_t count_share(const RelocationEntry* relocs, uint32_t begin, uint32_t end,
                     const Candidates& candidates, const AbsoluteSymbols& absolutes,
                     uint32_t* count, uint32_t* refused) {
    uint32_t kept = 0;
    for (uint32_t j = begin; j < end; ++j) {
        const uint32_t s = relocs[j].r_symndx;
        const uint32_t id = candidates.id(s);
        const uint16_t type = relocs[j].r_type;
        if (id != not_candidate) ++count[size_t{id} * 2 + (type != RELOC_REL32)];
        bool listed_elsewhere = id != not_candidate;
        if constexpr (with_absolutes) {
            const bool absolute = absolutes.has(s);
            if (absolute && type == RELOC_REL32) {
                *refused = s;
                break;
            }
            listed_elsewhere = listed_elsewhere || absolute;
        }
        kept += kept_entry(type, s, listed_elsewhere);
    }
    return kept;
}

// The same share again: each candidate's r_vaddr values into its slots of `offsets` (`cursor`,
// two per id: the next PC-relative slot, and the slot after the next other one), the kept ones
// into `list` up to `list_end`.
template <bool with_absolutes>
void fill_share(const RelocationEntry* relocs, uint32_t begin, uint32_t end,
                const Candidates& candidates, const AbsoluteSymbols& absolutes, uint32_t* cursor,
                uint8_t* offsets, uint8_t* list, const uint8_t* list_end) {
    for (uint32_t j = begin; j < end; ++j) {
        const RelocationEntry& r = relocs[j];
        const uint32_t s = r.r_symndx;
        const uint32_t id = candidates.id(s);
        const uint16_t type = r.r_type;
        if (id != not_candidate) {
            uint32_t* at = cursor + size_t{id} * 2;
            uint32_t slot = type == RELOC_REL32 ? at[0]++ : --at[1];
            std::memcpy(offsets + size_t{slot} * 4, &r.r_vaddr, 4);
        } else if (list != list_end) {
            // r_vaddr is stored little-endian, as the list wants it; a dropped one is
            // overwritten by the next. Once the share's kept entries are all in, none follows,
            // and nothing is written into the next share's part.
            std::memcpy(list, &r.r_vaddr, 4);
            bool absolute = false;
            if constexpr (with_absolutes) absolute = absolutes.has(s);
            list += kept_entry(type, s, absolute) ? 4 : 0;
        }
    }
}

}  // namespace

RelocationGroups::RelocationGroups(const ObjectImage& image, const SymbolRecords& records)
    : ids_(records.count()), absolutes_(records.count(), records.any_absolute()) {
    // In shares of whole words of the bit sets, which then have one writer each.
    const uint64_t count = records.count();
    run_in_shares(
        count, symbol_shares(records.count()),
        [&](unsigned, uint64_t begin, uint64_t end) noexcept {
            for (uint64_t index = begin; index < end; ++index) {
                const SymbolRecords::Record symbol = records[static_cast<uint32_t>(index)];
                if (SymbolRecords::kind(symbol) == SymbolKind::undefined)
                    ids_.add(static_cast<uint32_t>(index));
                else if (SymbolRecords::place(symbol) == SymbolPlace::absolute)
                    absolutes_.add(static_cast<uint32_t>(index));
            }
        },
        64);
    candidates_ = ids_.number();
    group_begin_.assign(size_t{candidates_} + 1, 0);
    relative_count_.assign(candidates_, 0);
    group(image);
}

void RelocationGroups::group(const ObjectImage& image) {
    const RelocationEntry* relocs = image.relocations.data();
    const uint32_t reloc_count = image.reloc_count;
    const unsigned shares = relocation_shares(reloc_count);
    const size_t width = size_t{candidates_} * 2;  // per candidate: PC-relative, others
    // Everything the threads write is allocated here; they only count and fill.
    std::vector<uint32_t> counts;
    assign_large(counts, width * shares, 0u);
    std::vector<uint32_t> kept_begin(shares + 1, 0);
    const bool with_absolutes = absolutes_.any();
    std::vector<uint32_t> refused(shares, not_candidate);
    run_in_shares(reloc_count, shares, [&](unsigned c, uint64_t begin, uint64_t end) noexcept {
        auto count = with_absolutes ? count_share<true> : count_share<false>;
        kept_begin[c + 1] = count(relocs, static_cast<uint32_t>(begin), static_cast<uint32_t>(end),
                                  ids_, absolutes_, counts.data() + width * c, &refused[c]);
    });
    for (uint32_t symbol : refused) {
        if (symbol == not_candidate) continue;
        // The first in table order; the run ends on it, so nothing is grouped.
        refused_ = symbol;
        return;
    }

    // Group bounds, then each share's cursors in place of its counts.
    uint32_t grouped = 0;
    for (uint32_t g = 0; g < candidates_; ++g) {
        uint32_t relative = 0;
        uint32_t absolute = 0;
        for (unsigned c = 0; c < shares; ++c) {
            relative += counts[width * c + size_t{g} * 2];
            absolute += counts[width * c + size_t{g} * 2 + 1];
        }
        relative_count_[g] = relative;
        group_begin_[g] = grouped;
        grouped += relative + absolute;
        uint32_t next_relative = group_begin_[g];
        uint32_t next_absolute = grouped;
        for (unsigned c = 0; c < shares; ++c) {
            uint32_t* cursor = counts.data() + width * c + size_t{g} * 2;
            uint32_t share_relative = cursor[0];
            uint32_t share_absolute = cursor[1];
            cursor[0] = next_relative;
            cursor[1] = next_absolute;
            next_relative += share_relative;
            next_absolute -= share_absolute;
        }
    }
    group_begin_[candidates_] = grouped;
    for (unsigned c = 0; c < shares; ++c) kept_begin[c + 1] += kept_begin[c];
    reserve_large(offsets_, size_t{grouped} * 4);
    offsets_.resize(size_t{grouped} * 4);
    reserve_large(kept_, size_t{kept_begin[shares]} * 4);
    kept_.resize(size_t{kept_begin[shares]} * 4);

    uint8_t* offsets = offsets_.data();
    uint8_t* list = kept_.data();
    run_in_shares(reloc_count, shares, [&](unsigned c, uint64_t begin, uint64_t end) noexcept {
        auto fill = with_absolutes ? fill_share<true> : fill_share<false>;
        fill(relocs, static_cast<uint32_t>(begin), static_cast<uint32_t>(end), ids_, absolutes_,
             counts.data() + width * c, offsets, list + size_t{kept_begin[c]} * 4,
             list + size_t{kept_begin[c + 1]} * 4);
    });
}

}  // namespace plk
