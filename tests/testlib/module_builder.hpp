// Extended and legacy modules crafted byte by byte, laid out as the loader expects, without the
// tool's own writers; and the offsets of the extended header's fields, which the module parser
// reads by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "testlib/file_text.hpp"
#include "testlib/files.hpp"
#include "testlib/le_bytes.hpp"

namespace plk::test {

inline constexpr size_t extended_header_size = 80;
inline constexpr size_t legacy_header_size = 16;

// Offsets of the extended header's fields.
namespace field {
inline constexpr size_t magic = 0;
inline constexpr size_t section_offset = 4;
inline constexpr size_t element_size = 8;
inline constexpr size_t reloc_count = 12;
inline constexpr size_t header_size = 16;
inline constexpr size_t version_major = 20;
inline constexpr size_t version_minor = 21;
inline constexpr size_t flags = 22;
inline constexpr size_t reloc_table_offset = 24;
inline constexpr size_t export_count = 28;
inline constexpr size_t export_table_offset = 32;
inline constexpr size_t export_table_size = 36;
inline constexpr size_t dependency_count = 40;
inline constexpr size_t dependency_table_offset = 44;
inline constexpr size_t dependency_table_size = 48;
inline constexpr size_t unresolved_count = 52;
inline constexpr size_t unresolved_table_offset = 56;
inline constexpr size_t unresolved_table_size = 60;
inline constexpr size_t section_size = 64;
inline constexpr size_t section_file_size = 68;
inline constexpr size_t init_offset = 72;
inline constexpr size_t fini_offset = 76;
}  // namespace field

struct UnresolvedContents {
    std::string name;
    std::vector<uint32_t> relative;
    std::vector<uint32_t> absolute;
};

struct ModuleContents {
    std::vector<std::string> exports;  // offsets 0, 4, 8, ...
    std::vector<UnresolvedContents> unresolved;
    std::vector<std::string> dependencies;
    uint32_t section_size = 32;
};

// Every part of an extended module, laid out by module_from_parts as the format fixes it: header,
// exports, the image on a 16-byte boundary, dependencies, unresolved symbols, relocation list,
// no description.
struct ModuleParts {
    std::vector<uint8_t> image;  // the stored part of the section
    uint32_t section_size = 0;   // 0: the image's size, no uninitialised data
    std::vector<std::pair<uint32_t, std::string>> exports;  // (offset, name)
    std::vector<std::string> dependencies;
    std::vector<UnresolvedContents> unresolved;  // offsets as stored
    std::vector<uint32_t> relocations;
    int32_t init_offset = -1, fini_offset = -1;
};
std::vector<uint8_t> module_from_parts(const ModuleParts& parts);

// An extended module: header, exports, the image (0x90 bytes) on a 16-byte boundary,
// dependencies, unresolved symbols, no relocations, no description.
std::vector<uint8_t> extended_module(const ModuleContents& module);

// A legacy module: 16-byte header, section image, no tables.
std::vector<uint8_t> legacy_module(uint32_t section_size = 32);

}  // namespace plk::test
