// The linker output's relocations grouped by the symbol they name, and the module's relocation
// list, both made in one counting sort over the relocation table. The rule in its readable form
// (PC-relative references in table order, the others reversed; what stays in the relocation
// list): `expected_module` in tests/module/module_reference.hpp.
//
// The groups. Only the symbols the walk can record as unresolved have one: the candidates
// (those whose record is of the undefined kind). A bit set over the symbol indexes marks them and
// numbers each by the candidates before it (a popcount of the words below), so that a relocation's
// symbol becomes a dense candidate id without a table as large as the symbol table. The one pass
// over the relocation table counts, per id, the PC-relative references and the others, and keeps
// each reference to a candidate as its id and r_vaddr (8 bytes, where a relocation takes 10 and a
// symbol lookup); the group bounds follow from the counts, and a second pass over what was kept
// puts each r_vaddr (4 little-endian bytes) into its group's slots. The slot order is that of an
// unresolved entry: PC-relative references first, forward in table order, then the others,
// filled backward from the group's end, so that they end up in reverse table order. For example
// the references r1 (absolute), r2 (PC-relative), r3 (absolute), r4 (PC-relative) of one symbol
// take the slots r2 r4 r3 r1.
//
// The relocation list. The pass over the relocation table keeps, in table order, the r_vaddr of
// every relocation that is not PC-relative, names no candidate and no absolute symbol: the list
// as it is when every candidate with references is recorded, which is so in every run that gets
// as far as writing the module.
//
// Large tables are cut into contiguous shares, each counted and filled on a thread of its own.
// A share's cursors start where the shares before it end: the first share's PC-relative
// references come first in a group, its other references take the group's last slots, and each
// share's kept entries are moved up behind the previous share's, so the result is byte for byte
// that of one pass in table order.
//
// References to absolute symbols are grouped nowhere and kept out of the relocation list: the
// value of such a symbol does not move with the module. The first PC-relative one, which no
// module can express, is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "coff/object_image.hpp"
#include "module/symbol_records.hpp"
#include "support/large_buffers.hpp"

namespace plk {

// Whether a relocation entry goes into the relocation list, given whether its symbol's
// references are listed elsewhere (in the unresolved table, or nowhere for an absolute symbol):
// the one rule.
inline bool kept_entry(uint16_t type, uint32_t symndx, bool listed_elsewhere) {
    constexpr uint32_t consumed_index = 0xFFFFFFFF;
    return (type != RELOC_REL32) & (symndx != consumed_index) & !listed_elsewhere;
}

inline constexpr uint32_t not_candidate = 0xFFFFFFFF;

// The set bits of a word, inline: the default x86-64 target has no popcount instruction, and
// std::popcount then becomes a library call in the tightest loop.
inline uint32_t set_bits(uint64_t x) {
    x -= (x >> 1) & 0x5555555555555555u;
    x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    return static_cast<uint32_t>((x * 0x0101010101010101u) >> 56);
}

// The candidate symbols as a bit per symbol index (one more, never set, for indexes outside the
// table), each numbered by the candidates before it. Small enough to stay in a core's cache
// while the relocation table is walked in symbol-index order of no pattern.
class Candidates {
  public:
    explicit Candidates(uint32_t symbol_count)
        : symbol_count_(symbol_count), bits_(size_t{symbol_count} / 64 + 1, 0) {}
    void add(uint32_t symbol) { bits_[symbol / 64] |= uint64_t{1} << (symbol % 64); }
    // After the last add: the numbering.
    uint32_t number() {
        before_.resize(bits_.size());
        uint32_t count = 0;
        for (size_t w = 0; w < bits_.size(); ++w) {
            before_[w] = count;
            count += set_bits(bits_[w]);
        }
        return count;
    }
    // The lookup over plain pointers, for a loop that keeps them in registers.
    struct Lookup {
        const uint64_t* bits;
        const uint32_t* before;
        uint32_t symbol_count;
        // Whether `symndx` (any 32-bit index) is a candidate; its number in `id` when it is, a
        // number of no meaning when not. Without a branch.
        bool find(uint32_t symndx, uint32_t& id) const {
            const uint32_t symbol = symndx < symbol_count ? symndx : symbol_count;
            const uint64_t word = bits[symbol / 64];
            const uint64_t below = word & ((uint64_t{1} << (symbol % 64)) - 1);
            id = before[symbol / 64] + set_bits(below);
            return ((word >> (symbol % 64)) & 1) != 0;
        }
    };
    Lookup lookup() const { return {bits_.data(), before_.data(), symbol_count_}; }
    // The candidate's number, or not_candidate (for any 32-bit index).
    uint32_t id(uint32_t symndx) const {
        uint32_t id = 0;
        return lookup().find(symndx, id) ? id : not_candidate;
    }

  private:
    uint32_t symbol_count_;
    std::vector<uint64_t> bits_;
    std::vector<uint32_t> before_;
};

// The absolute symbols, a bit per symbol index; indexes outside the table are none.
class AbsoluteSymbols {
  public:
    AbsoluteSymbols(uint32_t symbol_count, bool any)
        : symbol_count_(symbol_count), bits_(size_t{symbol_count} / 64 + 1, 0), any_(any) {}
    void add(uint32_t symbol) { bits_[symbol / 64] |= uint64_t{1} << (symbol % 64); }
    bool any() const { return any_; }
    bool has(uint32_t symndx) const {
        return symndx < symbol_count_ && ((bits_[symndx / 64] >> (symndx % 64)) & 1) != 0;
    }

  private:
    uint32_t symbol_count_;
    std::vector<uint64_t> bits_;
    bool any_;
};

class RelocationGroups {
  public:
    // Groups the references of `image`'s candidates (the undefined symbols of `records`) and
    // makes the relocation list.
    RelocationGroups(const ObjectImage& image, const SymbolRecords& records);

    // The references to `symbol`, all and PC-relative; none for a symbol that is no candidate.
    uint32_t total(uint32_t symbol) const {
        uint32_t id = ids_.id(symbol);
        return id == not_candidate ? 0 : group_begin_[id + 1] - group_begin_[id];
    }
    uint32_t relative(uint32_t symbol) const {
        uint32_t id = ids_.id(symbol);
        return id == not_candidate ? 0 : relative_count_[id];
    }
    // The group's slots, 4 bytes per reference.
    std::span<const uint8_t> slots(uint32_t symbol) const {
        uint32_t id = ids_.id(symbol);
        if (id == not_candidate) return {};
        return std::span<const uint8_t>(offsets_).subspan(size_t{group_begin_[id]} * 4,
                                                          size_t{total(symbol)} * 4);
    }
    UnzeroedBytes take_kept() { return std::move(kept_); }
    // The absolute symbol of the first PC-relative reference to one, when there is one; then
    // nothing is grouped.
    std::optional<uint32_t> refused() const { return refused_; }

  private:
    void group(const ObjectImage& image);

    Candidates ids_;
    AbsoluteSymbols absolutes_;
    std::optional<uint32_t> refused_;
    uint32_t candidates_ = 0;
    std::vector<uint32_t> group_begin_;     // per candidate (and one more): its first slot
    std::vector<uint32_t> relative_count_;  // per candidate: its PC-relative references
    UnzeroedBytes offsets_;                 // r_vaddr values, grouped by candidate
    UnzeroedBytes kept_;                    // the relocation list
};

}  // namespace plk
