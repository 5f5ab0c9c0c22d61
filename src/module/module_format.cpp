/*
 * Turns module headers into bytes and back, one field at a time. The reader takes each field from
 * a fixed offset, while the writers get their offsets from the order of their appends, so a field
 * moved in one has to move in the other. The reader checks nothing but the length;
 * is_extended_module then tells from the result whether the fields past the first 16 bytes mean
 * anything.
 */
#include "module/module_format.hpp"

#include <algorithm>

#include "support/byte_order.hpp"

namespace plk {

// Bytes past the header are ignored. A legacy module of 80 bytes or more also gets a result, with
// its section contents in the later fields.
std::optional<ExtendedModuleHeader> read_extended_header(std::span<const uint8_t> bytes) {
    if (bytes.size() < extended_header_size) return std::nullopt;
    const uint8_t* p = bytes.data();
    ExtendedModuleHeader h;
    std::copy(p, p + 4, h.magic.begin());
    h.section_offset = load_u32(p + 4);
    // The stored bits are kept: 0xFFFFFFFF becomes -1, the value is_extended_module looks for.
    h.element_size = static_cast<int32_t>(load_u32(p + 8));
    h.reloc_count = load_u32(p + 12);
    h.header_size = load_u32(p + 16);
    h.version_major = p[20];
    h.version_minor = p[21];
    h.flags = load_u16(p + 22);
    h.reloc_table_offset = load_u32(p + 24);
    h.export_count = load_u32(p + 28);
    h.export_table_offset = load_u32(p + 32);
    h.export_table_size = load_u32(p + 36);
    h.dependency_count = load_u32(p + 40);
    h.dependency_table_offset = load_u32(p + 44);
    h.dependency_table_size = load_u32(p + 48);
    h.unresolved_count = load_u32(p + 52);
    h.unresolved_table_offset = load_u32(p + 56);
    h.unresolved_table_size = load_u32(p + 60);
    h.section_size = load_u32(p + 64);
    h.section_file_size = load_u32(p + 68);
    h.init_offset = static_cast<int32_t>(load_u32(p + 72));
    h.fini_offset = static_cast<int32_t>(load_u32(p + 76));
    return h;
}

bool is_extended_module(const ExtendedModuleHeader& header) {
    // A legacy module has the same magic; its element_size is the section size instead of -1.
    return header.magic == module_magic && header.element_size == -1;
}

// Appends 80 bytes behind whatever `out` already holds. The two version bytes and the 16-bit flags
// together fill bytes 20 to 23, which puts reloc_table_offset at 24, where the reader expects it.
void write_extended_header(std::vector<uint8_t>& out, const ExtendedModuleHeader& h) {
    out.insert(out.end(), h.magic.begin(), h.magic.end());
    append_u32(out, h.section_offset);
    append_u32(out, static_cast<uint32_t>(h.element_size));
    append_u32(out, h.reloc_count);
    append_u32(out, h.header_size);
    out.push_back(h.version_major);
    out.push_back(h.version_minor);
    append_u16(out, h.flags);
    append_u32(out, h.reloc_table_offset);
    append_u32(out, h.export_count);
    append_u32(out, h.export_table_offset);
    append_u32(out, h.export_table_size);
    append_u32(out, h.dependency_count);
    append_u32(out, h.dependency_table_offset);
    append_u32(out, h.dependency_table_size);
    append_u32(out, h.unresolved_count);
    append_u32(out, h.unresolved_table_offset);
    append_u32(out, h.unresolved_table_size);
    append_u32(out, h.section_size);
    append_u32(out, h.section_file_size);
    append_u32(out, static_cast<uint32_t>(h.init_offset));
    append_u32(out, static_cast<uint32_t>(h.fini_offset));
}

// element_size lands at byte 8, as in the extended header, which is what lets one check tell the
// two apart.
void write_legacy_header(std::vector<uint8_t>& out, const LegacyModuleHeader& h) {
    out.insert(out.end(), h.magic.begin(), h.magic.end());
    append_u32(out, h.symbol_offset);
    append_u32(out, h.element_size);
    append_u32(out, h.reloc_count);
}

uint64_t section_offset_for(uint64_t export_table_size) {
    // For 37 bytes of exports, 80 + 37 + 15 = 132, cut down to 128; for none the result stays 80.
    // The mask is widened before it is inverted, since a 32-bit one would clear the upper half of
    // the sum.
    return (extended_header_size + export_table_size + (section_alignment - 1)) &
           ~uint64_t{section_alignment - 1};
}

}  // namespace plk
