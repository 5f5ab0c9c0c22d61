// Module file records: the extended module's 80-byte header and the legacy module's 16 bytes,
// as views of little-endian fields (taken with record_at, written with append_record).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "support/byte_order.hpp"

namespace plk {

inline constexpr std::array<uint8_t, 4> module_magic = {'P', 'L', 'K', '1'};
inline constexpr uint32_t section_alignment = 16;

struct ExtendedModuleHeader {
    std::array<uint8_t, 4> magic = module_magic;
    ul32 section_offset = 0u;
    il32 element_size = -1;
    ul32 reloc_count = 0u;
    ul32 header_size = 80u;
    uint8_t version_major = 1;
    uint8_t version_minor = 0;
    ul16 flags = uint16_t{0};
    ul32 reloc_table_offset = 0u;
    ul32 export_count = 0u;
    ul32 export_table_offset = 80u;
    ul32 export_table_size = 0u;
    ul32 dependency_count = 0u;
    ul32 dependency_table_offset = 0u;
    ul32 dependency_table_size = 0u;
    ul32 unresolved_count = 0u;
    ul32 unresolved_table_offset = 0u;
    ul32 unresolved_table_size = 0u;
    ul32 section_size = 0u;
    ul32 section_file_size = 0u;
    il32 init_offset = -1;
    il32 fini_offset = -1;
};

struct LegacyModuleHeader {
    std::array<uint8_t, 4> magic = module_magic;
    ul32 symbol_offset = 0u;
    ul32 element_size = 0u;
    ul32 reloc_count = 0u;
};

static_assert(sizeof(ExtendedModuleHeader) == 80 && StoredRecord<ExtendedModuleHeader>);
static_assert(sizeof(LegacyModuleHeader) == 16 && StoredRecord<LegacyModuleHeader>);

inline constexpr size_t extended_header_size = sizeof(ExtendedModuleHeader);
inline constexpr size_t legacy_header_size = sizeof(LegacyModuleHeader);

// Whether the header is an extended module's. A legacy module has the same magic; its
// element_size is the section size instead of -1.
inline bool is_extended_module(const ExtendedModuleHeader& header) {
    return header.magic == module_magic && header.element_size == -1;
}

// Whether the first 16 bytes of a module, viewed as a legacy header, are a legacy module's:
// the magic, and an element_size other than the extended module's mark.
inline bool is_legacy_module(const LegacyModuleHeader& header) {
    return header.magic == module_magic && header.element_size != 0xFFFFFFFFu;
}

// A legacy module's bytes: the header, the whole section image and the relocation list.
inline uint64_t legacy_module_size(const LegacyModuleHeader& header) {
    return legacy_header_size + uint64_t{header.element_size} + 4 * uint64_t{header.reloc_count};
}

// 80 + export_table_size rounded up to a multiple of 16, in 64 bits (a layout is checked
// against the 32-bit fields once it is complete).
inline uint64_t section_offset_for(uint64_t export_table_size) {
    return (extended_header_size + export_table_size + (section_alignment - 1)) &
           ~uint64_t{section_alignment - 1};
}

}  // namespace plk
