// The debugging sections that a link without -S leaves behind the linker output's one section:
// their names, stored bytes and relocations, located and bounds-checked once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "coff/coff_records.hpp"
#include "coff/object_image.hpp"

namespace plk {

// DWARF and its kin: ".debug_info", ".debug_line", ...
bool is_debugging_section_name(std::string_view name);

// A section's name: inline (up to 8 bytes), or "/decimal", an offset into the string table.
// Nothing when the offset lies outside `strings` or the name has no terminator inside it.
std::optional<std::string> section_name(const SectionHeader& section,
                                        std::span<const uint8_t> strings);

// Whether every section behind the first of `output` is a debugging section; false when a header
// or a name lies outside the file.
bool only_debugging_sections_follow(const LinkerOutput& output);

// A 32-bit offset into another section, as PE objects write DWARF's references between sections.
inline constexpr uint16_t RELOC_SECREL32 = 11;

struct DebugSection {
    std::string name;
    std::span<const uint8_t> contents;  // s_size bytes; none stored: an empty span
    std::span<const RelocationEntry> relocations;
};

// The sections behind the first, each named as a debugging section; others are passed over.
// A header, contents or relocations outside the file: the corrupt linker output's failure.
std::vector<DebugSection> read_debug_sections(const ObjectImage& image);

}  // namespace plk
