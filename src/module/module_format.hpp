// Module file records: the extended module's 80-byte header and the legacy module's 16 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace plk {

inline constexpr size_t extended_header_size = 80;
inline constexpr size_t legacy_header_size = 16;
inline constexpr std::array<uint8_t, 4> module_magic = {'P', 'L', 'K', '1'};
inline constexpr uint32_t section_alignment = 16;

struct ExtendedModuleHeader {
    std::array<uint8_t, 4> magic = module_magic;
    uint32_t section_offset = 0;
    int32_t element_size = -1;
    uint32_t reloc_count = 0;
    uint32_t header_size = extended_header_size;
    uint8_t version_major = 1;
    uint8_t version_minor = 0;
    uint16_t flags = 0;
    uint32_t reloc_table_offset = 0;
    uint32_t export_count = 0;
    uint32_t export_table_offset = extended_header_size;
    uint32_t export_table_size = 0;
    uint32_t dependency_count = 0;
    uint32_t dependency_table_offset = 0;
    uint32_t dependency_table_size = 0;
    uint32_t unresolved_count = 0;
    uint32_t unresolved_table_offset = 0;
    uint32_t unresolved_table_size = 0;
    uint32_t section_size = 0;
    uint32_t section_file_size = 0;
    int32_t init_offset = -1;
    int32_t fini_offset = -1;
};

struct LegacyModuleHeader {
    std::array<uint8_t, 4> magic = module_magic;
    uint32_t symbol_offset = 0;
    uint32_t element_size = 0;
    uint32_t reloc_count = 0;
};

// Nothing when fewer than 80 bytes are there; the magic and element_size are not judged here.
std::optional<ExtendedModuleHeader> read_extended_header(std::span<const uint8_t> bytes);
bool is_extended_module(const ExtendedModuleHeader& header);

void write_extended_header(std::vector<uint8_t>& out, const ExtendedModuleHeader& header);
void write_legacy_header(std::vector<uint8_t>& out, const LegacyModuleHeader& header);

// 80 + export_table_size rounded up to a multiple of 16, in 64 bits (a layout is checked
// against the 32-bit fields once it is complete).
uint64_t section_offset_for(uint64_t export_table_size);

}  // namespace plk
