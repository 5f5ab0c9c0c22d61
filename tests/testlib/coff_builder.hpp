// Builds i386 COFF objects byte by byte: sections, relocations, symbols, string table. Written
// without the tool's code, from the record layouts below, so that what it builds checks the
// tool's reader rather than repeating it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "testlib/files.hpp"

namespace plk::test {

// Record sizes, field offsets and numbers of the format, for building and damaging objects.
namespace coff {
inline constexpr size_t file_header_size = 20;
inline constexpr size_t section_header_size = 40;
inline constexpr size_t relocation_size = 10;
inline constexpr size_t symbol_size = 18;

// File header fields.
inline constexpr size_t f_nscns_at = 2, f_symptr_at = 8, f_nsyms_at = 12, f_opthdr_at = 16,
                        f_flags_at = 18;
// Section header fields.
inline constexpr size_t s_size_at = 16, s_scnptr_at = 20, s_relptr_at = 24, s_nreloc_at = 32,
                        s_flags_at = 36;
// Symbol fields.
inline constexpr size_t n_value_at = 8, n_scnum_at = 12, n_type_at = 14, n_sclass_at = 16,
                        n_numaux_at = 17;

inline constexpr uint16_t i386_magic = 0x014C;
inline constexpr uint16_t file_flags = 0x0104;           // 32-bit, no line numbers
inline constexpr uint32_t nreloc_overflow = 0x01000000;  // the count is in the first entry
inline constexpr uint8_t c_ext = 2;
inline constexpr uint8_t c_stat = 3;
inline constexpr uint16_t reloc_addr32 = 6;
inline constexpr uint16_t reloc_dir32nb = 7;
inline constexpr uint16_t reloc_rel32 = 20;
}  // namespace coff

struct CoffRelocation {
    uint32_t vaddr;
    uint32_t symndx;
    uint16_t type;
};

struct CoffSection {
    std::string name = ".text";          // up to 8 bytes, stored inline
    std::vector<uint8_t> contents = {};  // stored bytes
    uint32_t size = UINT32_MAX;          // s_size; UINT32_MAX means contents.size()
    bool stored = true;                  // false: s_scnptr 0, nothing stored (uninitialised data)
    uint32_t flags = 0x20;
    std::vector<CoffRelocation> relocations = {};
};

struct CoffSymbol {
    std::string name;
    uint32_t value = 0;
    int16_t scnum = 1;
    uint8_t sclass = coff::c_ext;
    uint8_t numaux = 0;  // auxiliary entries: `aux`, then bytes of `aux_fill`
    uint8_t aux_fill = 0;
    bool force_string_table = false;  // store even a short name in the string table
    uint16_t type = 0;                // n_type
    std::vector<uint8_t> aux = {};    // the first bytes of the auxiliary entries
};

struct CoffBuilder {
    uint16_t opthdr = 0;  // optional header bytes (zeros) after the file header
    std::vector<CoffSection> sections;
    std::vector<CoffSymbol> symbols;
    // More than 65,535 relocations are written as GNU ld does: s_nreloc 0xFFFF, the overflow flag
    // and a first entry whose r_vaddr holds the count plus one.
    bool allow_relocation_overflow = true;

    // Adds a symbol and returns its symbol-table index (auxiliary entries counted).
    uint32_t add_symbol(const CoffSymbol& symbol);
    uint32_t next_index() const;

    std::vector<uint8_t> build() const;
};

// One section ".text" holding `contents`, for the common case of a linker output.
CoffBuilder single_section(std::vector<uint8_t> contents);

// The auxiliary entry of a section symbol: the section's length first.
std::vector<uint8_t> section_aux(uint32_t length);

}  // namespace plk::test
