// Builds COFF objects byte by byte for tests: sections, relocations, symbols, string table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plk::test {

struct CoffRelocation {
    uint32_t vaddr;
    uint32_t symndx;
    uint16_t type;
};

struct CoffSection {
    std::string name = ".text";        // up to 8 bytes, stored inline
    std::vector<uint8_t> contents;     // stored bytes
    uint32_t size = UINT32_MAX;        // s_size; UINT32_MAX means contents.size()
    bool stored = true;                // false: s_scnptr 0, nothing stored (uninitialised data)
    uint32_t flags = 0x20;
    std::vector<CoffRelocation> relocations;
};

struct CoffSymbol {
    std::string name;
    uint32_t value = 0;
    int16_t scnum = 1;
    uint8_t sclass = 2;                // C_EXT
    uint8_t numaux = 0;                // auxiliary entries written as 18 bytes of `aux_fill`
    uint8_t aux_fill = 0;
    bool force_string_table = false;   // store even a short name in the string table
};

struct CoffBuilder {
    uint16_t opthdr = 0;               // optional header bytes (zeros) after the file header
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

// Writes bytes to a file; returns false on failure.
bool write_file(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> read_file(const std::string& path);

}  // namespace plk::test
