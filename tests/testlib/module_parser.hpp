// An extended module taken apart by its header's offsets, without the tool's reader: what the
// tests and the benchmark compare the tool's modules against.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plk::test {

struct ParsedUnresolved {
    std::string name;
    std::vector<uint32_t> relative;
    std::vector<uint32_t> absolute;  // as stored (reverse relocation order)
};

struct ParsedExport {
    uint32_t offset = 0;
    std::string name;
};

struct ParsedModule {
    // The header's fields.
    uint32_t section_offset = 0, element_size = 0, reloc_count = 0, header_size = 0;
    uint8_t version_major = 0, version_minor = 0;
    uint16_t flags = 0;
    uint32_t reloc_table_offset = 0;
    uint32_t export_count = 0, export_table_offset = 0, export_table_size = 0;
    uint32_t dependency_count = 0, dependency_table_offset = 0, dependency_table_size = 0;
    uint32_t unresolved_count = 0, unresolved_table_offset = 0, unresolved_table_size = 0;
    uint32_t section_size = 0, section_file_size = 0;
    int32_t init_offset = 0, fini_offset = 0;
    // The tables, in stored order.
    std::vector<ParsedExport> exports;
    std::vector<std::string> dependencies;
    std::vector<ParsedUnresolved> unresolved;
    std::vector<uint32_t> relocations;
    std::vector<uint8_t> image;        // section_file_size bytes
    std::vector<uint8_t> description;  // the rest of the file
};

// Throws std::runtime_error, saying what is wrong, when the file is not an extended module, a
// table lies outside it, or a table's entries do not fill it exactly.
ParsedModule parse_extended_module(const std::vector<uint8_t>& bytes);

}  // namespace plk::test
