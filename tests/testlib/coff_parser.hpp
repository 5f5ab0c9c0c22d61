// An i386 COFF object taken apart by its headers' offsets, without the tool's reader: what tests
// read a linker's output or the tool's own objects with, where nm and objdump cannot serve.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testlib/coff_builder.hpp"

namespace plk::test {

struct ParsedSection {
    std::string name;  // a "/N" name read from the string table
    uint32_t size = 0, scnptr = 0, relptr = 0, flags = 0;
    std::vector<uint8_t> contents;            // empty when nothing is stored
    std::vector<CoffRelocation> relocations;  // the overflow count entry left out
};

struct ParsedSymbol {
    uint32_t index = 0;  // in the symbol table, auxiliary entries counted
    std::string name;
    uint32_t value = 0;
    int16_t scnum = 0;
    uint16_t type = 0;
    uint8_t sclass = 0, numaux = 0;
};

struct ParsedCoff {
    std::vector<ParsedSection> sections;
    std::vector<ParsedSymbol> symbols;  // real entries only, in table order
};

// Throws std::runtime_error, saying what is wrong, when a header, table or name lies outside the
// file.
ParsedCoff parse_coff(const std::vector<uint8_t>& bytes);

}  // namespace plk::test
