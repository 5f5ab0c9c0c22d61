// What each entry of the linker output's symbol table is to the module, decided once for the
// build: the symbol walk, the grouping of references and the field shape read these records and
// decide nothing about a symbol again. The rule in its readable form (which symbols are
// candidates for the unresolved table, which are absolute): `expected_module` in
// tests/module/module_reference.hpp.
//
// In output of the PE flavour, some symbols stand for others, as the final link would have them:
// - an undefined twin (class 2, section 0, value 0) of a symbol that a defined external symbol
//   of the same name carries (the copy of an inline function or template that ld -r discarded)
//   is that symbol, the first of the name in table order;
// - a weak external NAME (class 105) is the defined external symbol NAME when there is one,
//   else its default: the first symbol named ".weak.NAME." and anything, defined in the section,
//   and then it is exported under its own name with the default's value. A weak external
//   without either stays undefined. (The auxiliary record's tag index is not read: ld -r copies
//   it from the input object unchanged, so it names whatever symbol has that index now.)
// A symbol that stands for another takes that symbol's place and value, and the walk skips it;
// the ".weak." helpers are the assembler's, skipped too. Classic output is taken as it is.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "coff/object_image.hpp"
#include "support/large_buffers.hpp"

namespace plk {

// Where a symbol's value lies.
enum class SymbolPlace : uint8_t {
    none,       // an auxiliary entry, or an index beyond the table: no symbol
    section,    // defined in the section: its value is an offset into it
    absolute,   // an address of its own, which does not move with the module
    undefined,  // left to the loader, or to nothing
};

// What the walk does with a symbol. Static symbols and symbols without a name are none of the
// module's business; the others are defined (in the section, or absolute) or undefined.
enum class SymbolKind { skipped, defined, undefined };

// One record per table index, in 8 bytes: a relocation's symbol is one read from a compact
// array (relocations name symbols in no order, and the table itself spans thousands of pages).
// A symbol that stands for another takes that symbol's place and value, and is skipped.
class SymbolRecords {
  public:
    using Record = uint64_t;

    explicit SymbolRecords(const ObjectImage& image);

    // The record of any 32-bit index: indexes beyond the table are none.
    Record operator[](uint32_t symndx) const { return records_[std::min(symndx, count_)]; }
    void prefetch(uint32_t symndx) const {
        __builtin_prefetch(&records_[std::min(symndx, count_)]);
    }

    static SymbolPlace place(Record record) {
        return static_cast<SymbolPlace>((record >> place_shift) & 3);
    }
    static uint32_t value(Record record) { return static_cast<uint32_t>(record); }
    static bool is_symbol(Record record) { return place(record) != SymbolPlace::none; }
    // Defined in the section or absolute: its value is known.
    static bool is_defined(Record record) {
        return place(record) == SymbolPlace::section || place(record) == SymbolPlace::absolute;
    }
    // Of class 2, or a weak external that stands for its default: the walk may export it.
    static bool is_external(Record record) { return (record & external_bit) != 0; }
    static SymbolKind kind(Record record) {
        if ((record & public_bit) == 0) return SymbolKind::skipped;
        return is_defined(record) ? SymbolKind::defined : SymbolKind::undefined;
    }

    uint32_t count() const { return count_; }
    bool any_absolute() const { return any_absolute_; }
    // The first index at or after `index` that holds a symbol, not an auxiliary entry (the
    // table's count when none does).
    uint64_t next_symbol(uint64_t index) const {
        while (index < count_ && !is_symbol(records_[index])) ++index;
        return std::min<uint64_t>(index, count_);
    }

  private:
    // Bits 0-31 the value, 32-33 the place, 34 and 35 the bits below. In PE output a defined
    // external symbol's name is hashed as it is recorded: the record then holds the digest bit
    // and, above it, the digest the matching of names looks up. Only the matching reads them.
    static constexpr int place_shift = 32;
    static constexpr Record value_mask = 0xFFFFFFFFu;
    static constexpr Record place_mask = Record{3} << place_shift;
    static constexpr Record public_bit = Record{1} << 34;
    static constexpr Record external_bit = Record{1} << 35;
    static constexpr Record digest_bit = Record{1} << 36;
    static constexpr int digest_shift = 37;

    void record_entries(const SymbolTable& symbols, bool pe);

    uint32_t count_;
    bool any_absolute_ = false;
    // One more, a none, for every index beyond the table.
    std::vector<Record, UninitializedAllocator<Record>> records_;
};

}  // namespace plk
