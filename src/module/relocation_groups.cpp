#include "module/relocation_groups.hpp"

#include <cstring>

#include "module/table_workers.hpp"
#include "support/large_buffers.hpp"
#include "support/process_end.hpp"
#include "support/worker_threads.hpp"

namespace plk {
namespace {

// What the first pass leaves of one reference to a candidate for the second: the candidate's
// id and the reference's r_vaddr (4 little-endian bytes, as stored).
struct CandidateReference {
    uint32_t id;
    uint8_t vaddr[4];
};

// Where a share's pass left what it kept.
struct ShareSorted {
    uint32_t relative = 0;  // at the front of the share's references
    uint32_t others = 0;    // at the back
    uint32_t kept = 0;
};

// One share of the relocation table, [begin, end), read once. Per candidate id it counts the
// PC-relative and the other references (`count`, two per id and one pair more, zeroed) and
// leaves each reference in `references`, room for the share's entries: the PC-relative ones from
// the front in table order, the others from the back (the first at the last place), so that the
// two never meet. The entries the relocation list keeps go to `list`, room for the share's
// entries too. Nothing in the loop branches on the relocation, whose kind follows no pattern:
// each entry takes one write to a place chosen by its kind (for an entry naming no candidate, a
// place that a later entry takes over or that is never read) and adds to one count (nothing, for
// such an entry, to the pair its lookup lands on: the next candidate's, or the one more). Only a
// table with absolute symbols pays for looking them up; the first PC-relative reference to one,
// which a module cannot express, ends the share with its symbol in `refused`.
template <bool with_absolutes>
ShareSorted sort_share(const RelocationEntry* relocs, uint32_t begin, uint32_t end,
                       const Candidates::Lookup candidates, const AbsoluteSymbols& absolutes,
                       uint32_t* count, CandidateReference* references, uint8_t* list,
                       uint32_t* refused) {
    const size_t last = end - begin - 1;
    size_t relative = 0;
    size_t others = 0;
    size_t kept = 0;
    for (uint32_t j = begin; j < end; ++j) {
        const RelocationEntry& r = relocs[j];
        const uint32_t s = r.r_symndx;
        uint32_t id = 0;
        const size_t candidate = candidates.find(s, id);
        const size_t pc_relative = r.r_type == RELOC_REL32;
        count[size_t{id} * 2 + 1 - pc_relative] += static_cast<uint32_t>(candidate);
        const size_t front = size_t{0} - pc_relative;
        CandidateReference* at = references + ((relative & front) | ((last - others) & ~front));
        at->id = id;
        std::memcpy(at->vaddr, &r.r_vaddr, 4);
        relative += candidate & pc_relative;
        others += candidate & (pc_relative ^ 1);
        size_t listed_elsewhere = candidate;
        if constexpr (with_absolutes) {
            const bool absolute = absolutes.has(s);
            if (absolute && pc_relative) {
                *refused = s;
                break;
            }
            listed_elsewhere |= absolute;
        }
        std::memcpy(list + kept * 4, &r.r_vaddr, 4);
        kept += kept_entry(r.r_type, s, listed_elsewhere != 0);
    }
    return {static_cast<uint32_t>(relative), static_cast<uint32_t>(others),
            static_cast<uint32_t>(kept)};
}

// The share's references into their groups' slots of `offsets` (`cursor`, two per id: the next
// PC-relative slot, and the slot after the next other one), each kind in table order.
void fill_share(const CandidateReference* references, uint32_t share_size,
                const ShareSorted& sorted, uint32_t* cursor, uint8_t* offsets) {
    for (uint32_t k = 0; k < sorted.relative; ++k) {
        const uint32_t slot = cursor[size_t{references[k].id} * 2]++;
        std::memcpy(offsets + size_t{slot} * 4, references[k].vaddr, 4);
    }
    for (uint32_t k = share_size; k > share_size - sorted.others; --k) {
        const uint32_t slot = --cursor[size_t{references[k - 1].id} * 2 + 1];
        std::memcpy(offsets + size_t{slot} * 4, references[k - 1].vaddr, 4);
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
    // Per candidate: PC-relative, others; and a pair that only ever gets nothing added.
    const size_t width = size_t{candidates_} * 2 + 2;
    // Everything the threads write is allocated here; they only count and fill. A share's
    // references and kept entries have the room of its relocations, from its first one's place.
    std::vector<uint32_t> counts;
    assign_large(counts, width * shares, 0u);
    std::vector<CandidateReference, UninitializedAllocator<CandidateReference>> references;
    reserve_large(references, reloc_count);
    references.resize(reloc_count);
    reserve_large(kept_, size_t{reloc_count} * 4);
    kept_.resize(size_t{reloc_count} * 4);
    std::vector<ShareSorted> sorted(shares);
    const bool with_absolutes = absolutes_.any();
    std::vector<uint32_t> refused(shares, not_candidate);
    run_in_shares(reloc_count, shares, [&](unsigned c, uint64_t begin, uint64_t end) noexcept {
        auto sort = with_absolutes ? sort_share<true> : sort_share<false>;
        sorted[c] = sort(relocs, static_cast<uint32_t>(begin), static_cast<uint32_t>(end),
                         ids_.lookup(), absolutes_, counts.data() + width * c,
                         references.data() + begin, kept_.data() + begin * 4, &refused[c]);
    });
    for (uint32_t symbol : refused) {
        if (symbol == not_candidate) continue;
        // The first in table order; the run ends on it, so nothing is grouped.
        refused_ = symbol;
        kept_.clear();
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
    reserve_large(offsets_, size_t{grouped} * 4);
    offsets_.resize(size_t{grouped} * 4);

    // Each share's kept entries after the previous share's, in table order.
    size_t kept = sorted[0].kept;
    for (unsigned c = 1; c < shares; ++c) {
        const uint64_t begin = share_bounds(reloc_count, shares, c).begin;
        std::memmove(kept_.data() + kept * 4, kept_.data() + begin * 4, size_t{sorted[c].kept} * 4);
        kept += sorted[c].kept;
    }
    kept_.resize(kept * 4);

    uint8_t* offsets = offsets_.data();
    run_in_shares(reloc_count, shares, [&](unsigned c, uint64_t begin, uint64_t end) noexcept {
        fill_share(references.data() + begin, static_cast<uint32_t>(end - begin), sorted[c],
                   counts.data() + width * c, offsets);
    });
    leave_to_exit(std::move(references));
}

}  // namespace plk
