// i386 COFF records as the GNU tools write them, under their standard field names.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "coff/byte_order.hpp"

namespace plk {

inline constexpr size_t file_header_size = 20;
inline constexpr size_t section_header_size = 40;
inline constexpr size_t symbol_entry_size = 18;
inline constexpr size_t relocation_entry_size = 10;
// The string table's first bytes hold its size; a name offset below this names the empty name.
inline constexpr size_t string_table_size_field = 4;

inline constexpr uint16_t RELOC_ADDR32 = 6;
inline constexpr uint16_t RELOC_REL32 = 20;
inline constexpr uint8_t C_EXT = 2;
inline constexpr uint8_t C_STAT = 3;

// s_flags bit of GNU ld: s_nreloc is 0xFFFF and the first relocation entry's r_vaddr holds the
// real count plus one (the entry itself); the real entries follow it.
inline constexpr uint32_t STYP_NRELOC_OVFL = 0x01000000;

struct FileHeader {
    uint16_t f_magic = 0;
    uint16_t f_nscns = 0;
    uint32_t f_timdat = 0;
    uint32_t f_symptr = 0;
    uint32_t f_nsyms = 0;
    uint16_t f_opthdr = 0;
    uint16_t f_flags = 0;
};

struct SectionHeader {
    std::array<uint8_t, 8> s_name{};
    uint32_t s_paddr = 0;
    uint32_t s_vaddr = 0;
    uint32_t s_size = 0;
    uint32_t s_scnptr = 0;
    uint32_t s_relptr = 0;
    uint32_t s_lnnoptr = 0;
    uint16_t s_nreloc = 0;
    uint16_t s_nlnno = 0;
    uint32_t s_flags = 0;
};

struct SymbolEntry {
    std::array<uint8_t, 8> n_name{};  // n_zeroes and n_offset overlay these bytes
    uint32_t n_value = 0;
    int16_t n_scnum = 0;
    uint16_t n_type = 0;
    uint8_t n_sclass = 0;
    uint8_t n_numaux = 0;

    uint32_t n_zeroes() const;
    uint32_t n_offset() const;
};

struct RelocationEntry {
    uint32_t r_vaddr = 0;
    uint32_t r_symndx = 0;
    uint16_t r_type = 0;
};

// Field offsets inside a stored symbol entry and relocation entry, for the walks that read the
// tables in place.
inline constexpr size_t n_value_at = 8;
inline constexpr size_t n_scnum_at = 12;
inline constexpr size_t n_type_at = 14;
inline constexpr size_t n_sclass_at = 16;
inline constexpr size_t n_numaux_at = 17;
inline constexpr size_t r_vaddr_at = 0;
inline constexpr size_t r_symndx_at = 4;
inline constexpr size_t r_type_at = 8;

// The 18 bytes at `p`, which the caller has found to lie inside their table.
inline SymbolEntry decode_symbol_entry(const uint8_t* p) {
    SymbolEntry e;
    std::copy(p, p + 8, e.n_name.begin());
    e.n_value = load_u32(p + n_value_at);
    e.n_scnum = static_cast<int16_t>(load_u16(p + n_scnum_at));
    e.n_type = load_u16(p + n_type_at);
    e.n_sclass = p[n_sclass_at];
    e.n_numaux = p[n_numaux_at];
    return e;
}

// Each read_... returns nothing when the record does not lie whole inside `bytes`.
std::optional<FileHeader> read_file_header(std::span<const uint8_t> bytes, size_t offset);
std::optional<SectionHeader> read_section_header(std::span<const uint8_t> bytes, size_t offset);
std::optional<RelocationEntry> read_relocation_entry(std::span<const uint8_t> bytes, size_t offset);

// Each write_... appends the record's bytes to `out`.
void write_file_header(std::vector<uint8_t>& out, const FileHeader& header);
void write_section_header(std::vector<uint8_t>& out, const SectionHeader& header);
void write_symbol_entry(std::vector<uint8_t>& out, const SymbolEntry& entry);
void write_relocation_entry(std::vector<uint8_t>& out, const RelocationEntry& entry);

}  // namespace plk
