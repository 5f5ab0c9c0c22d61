// i386 COFF records as the GNU tools write them, under their standard field names: views of
// little-endian fields over the stored bytes (taken with record_at / records_at).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>

#include "support/byte_order.hpp"

namespace plk {

inline constexpr uint16_t RELOC_ADDR32 = 6;
inline constexpr uint16_t RELOC_REL32 = 20;
inline constexpr uint8_t C_EXT = 2;
inline constexpr uint8_t C_STAT = 3;
// A weak external of the PE flavour: undefined, with a default named by the assembler.
inline constexpr uint8_t C_WEAKEXT = 105;

// s_flags bit of GNU ld: s_nreloc is 0xFFFF and the first relocation entry's r_vaddr holds the
// real count plus one (the entry itself); the real entries follow it.
inline constexpr uint32_t STYP_NRELOC_OVFL = 0x01000000;
inline constexpr uint16_t nreloc_overflow_mark = 0xFFFF;

// n_scnum of a symbol that is defined in no section (0: undefined) or whose value is an address
// of its own that nothing relocates (-1: absolute).
inline constexpr int16_t undefined_section = 0;
inline constexpr int16_t absolute_section = -1;

struct FileHeader {
    ul16 f_magic;
    ul16 f_nscns;
    ul32 f_timdat;
    ul32 f_symptr;
    ul32 f_nsyms;
    ul16 f_opthdr;
    ul16 f_flags;
};

struct SectionHeader {
    std::array<uint8_t, 8> s_name;
    ul32 s_paddr;
    ul32 s_vaddr;
    ul32 s_size;
    ul32 s_scnptr;
    ul32 s_relptr;
    ul32 s_lnnoptr;
    ul16 s_nreloc;
    ul16 s_nlnno;
    ul32 s_flags;

    // The relocation count lives in the first relocation entry instead of s_nreloc.
    bool has_extended_relocations() const {
        return (s_flags & STYP_NRELOC_OVFL) != 0 && s_nreloc == nreloc_overflow_mark;
    }
};

struct SymbolEntry {
    // An inline name of up to 8 bytes, or n_zeroes (0) and n_offset into the string table.
    std::array<uint8_t, 8> n_name;
    ul32 n_value;
    il16 n_scnum;
    ul16 n_type;
    uint8_t n_sclass;
    uint8_t n_numaux;

    uint32_t n_zeroes() const { return load_u32(n_name.data()); }
    uint32_t n_offset() const { return load_u32(n_name.data() + 4); }
    bool is_undefined() const { return n_scnum == undefined_section; }
    bool is_absolute() const { return n_scnum == absolute_section; }
    bool is_static() const { return n_sclass == C_STAT; }
    bool is_external() const { return n_sclass == C_EXT; }
    bool is_weak_external() const { return n_sclass == C_WEAKEXT; }
};

struct RelocationEntry {
    ul32 r_vaddr;
    ul32 r_symndx;
    ul16 r_type;
};

static_assert(sizeof(FileHeader) == 20 && StoredRecord<FileHeader>);
static_assert(sizeof(SectionHeader) == 40 && StoredRecord<SectionHeader>);
static_assert(sizeof(SymbolEntry) == 18 && StoredRecord<SymbolEntry>);
static_assert(sizeof(RelocationEntry) == 10 && StoredRecord<RelocationEntry>);

inline constexpr size_t file_header_size = sizeof(FileHeader);
inline constexpr size_t section_header_size = sizeof(SectionHeader);
inline constexpr size_t symbol_entry_size = sizeof(SymbolEntry);
inline constexpr size_t relocation_entry_size = sizeof(RelocationEntry);
// The string table's first bytes hold its size; a name offset below this names the empty name.
inline constexpr size_t string_table_size_field = 4;

// The symbols of a table in order, each with its index; the auxiliary entries behind a symbol
// (n_numaux of them) are stepped over, and a count reaching past the end ends the range.
class SymbolRange {
  public:
    struct Symbol {
        uint32_t index;
        const SymbolEntry& entry;
    };

    class iterator {
      public:
        using value_type = Symbol;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        iterator(const SymbolEntry* entries, uint64_t at, uint64_t end)
            : entries_(entries), at_(at), end_(end) {}
        Symbol operator*() const { return {static_cast<uint32_t>(at_), entries_[at_]}; }
        iterator& operator++() {
            const uint64_t next = at_ + 1 + entries_[at_].n_numaux;
            at_ = next < end_ ? next : end_;
            return *this;
        }
        iterator operator++(int) {
            iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const iterator& other) const { return at_ == other.at_; }

      private:
        const SymbolEntry* entries_ = nullptr;
        uint64_t at_ = 0;
        uint64_t end_ = 0;
    };

    // Entries [begin, end) of `entries`; `begin` is a symbol's entry, never an auxiliary one.
    explicit SymbolRange(std::span<const SymbolEntry> entries)
        : SymbolRange(entries, 0, entries.size()) {}
    SymbolRange(std::span<const SymbolEntry> entries, uint64_t begin, uint64_t end)
        : entries_(entries.data()), begin_(begin), end_(end) {}
    iterator begin() const { return {entries_, begin_, end_}; }
    iterator end() const { return {entries_, end_, end_}; }

  private:
    const SymbolEntry* entries_;
    uint64_t begin_;
    uint64_t end_;
};

}  // namespace plk
