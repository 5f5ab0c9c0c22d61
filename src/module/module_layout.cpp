/*
 * Computes where each part of a module goes in the file, then turns that layout into an ordered
 * list of pieces to write. The two steps share no running state: lay_out_module derives offsets by
 * adding up sizes, while module_pieces adds up the lengths again as it emits them. Both must
 * therefore see the same tables and settings and keep the same order of parts, or the header would
 * point at the wrong bytes.
 */
#include "module/module_layout.hpp"

#include <algorithm>

#include "support/failure.hpp"

namespace plk {
namespace {

// A string argument picks this overload over the template below, as a non-template wins on an
// equal match. The terminating zero is left out; callers add it as a piece of zeros.
std::span<const uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

template <typename Record>
std::span<const uint8_t> bytes_of(const Record& record) {
    static_assert(StoredRecord<Record>);
    return {reinterpret_cast<const uint8_t*>(&record), sizeof(Record)};
}

}  // namespace

ModuleLayout lay_out_module(const ObjectImage& image, const ModuleTables& tables,
                            const ModuleSettings& options) {
    ModuleLayout layout;
    layout.legacy = options.legacy_mode;
    ExtendedModuleHeader& header = layout.header;
    // The list holds four bytes per relocation, so its byte size over 4 is the count.
    header.reloc_count = static_cast<uint32_t>(tables.relocation_list.size() / 4);
    header.export_count = tables.export_count;
    header.dependency_count = static_cast<uint32_t>(options.dependency_modules.size());
    header.unresolved_count = tables.unresolved_count;
    header.section_size = image.section_header.s_size;
    header.init_offset = tables.init_offset;
    header.fini_offset = tables.fini_offset;
    // The linker output may hold fewer bytes than bss_start; module_pieces fills the difference
    // with zeros.
    layout.stored_length = std::min<uint64_t>(tables.bss_start, image.section_bytes.size());
    // An empty description still takes one byte, its terminator; an absent one takes none.
    const uint64_t description_size = options.description ? options.description->size() + 1 : 0;
    const uint64_t reloc_size = uint64_t{header.reloc_count} * 4;
    if (layout.legacy) {
        LegacyModuleHeader& legacy = layout.legacy_header;
        // Reads the first four bytes of the export table, which must therefore be present in
        // legacy mode.
        legacy.symbol_offset = load_u32(tables.export_table.data());
        legacy.element_size = image.section_header.s_size;
        legacy.reloc_count = header.reloc_count;
        layout.section_offset = legacy_header_size;
        // A legacy module stores its uninitialised data as zeros, whatever the linker output holds.
        layout.image_length = image.section_header.s_size;
        layout.tables_offset = layout.section_offset + layout.image_length;
        layout.size = layout.tables_offset + reloc_size + description_size;
        return layout;
    }
    const uint64_t export_size = tables.export_table.size();
    uint64_t dependency_size = 0;
    for (const std::string& name : options.dependency_modules) dependency_size += name.size() + 1;
    const uint64_t unresolved_size = tables.unresolved_table.size();
    // With an export table of 21 bytes the header and table end at 101, so the image starts at 112
    // after 11 bytes of padding.
    const uint64_t section_offset = section_offset_for(export_size);
    // Only the initialised part of the section is stored; the rest is a size in the header.
    const uint64_t dependency_offset = section_offset + tables.bss_start;
    const uint64_t unresolved_offset = dependency_offset + dependency_size;
    const uint64_t reloc_offset = unresolved_offset + unresolved_size;
    // Every other field is a part of this one.
    if (reloc_offset > UINT32_MAX) fail_linker_output_corrupt();
    header.section_file_size = tables.bss_start;
    header.export_table_size = static_cast<uint32_t>(export_size);
    header.unresolved_table_size = static_cast<uint32_t>(unresolved_size);
    header.dependency_table_size = static_cast<uint32_t>(dependency_size);
    header.section_offset = static_cast<uint32_t>(section_offset);
    header.dependency_table_offset = static_cast<uint32_t>(dependency_offset);
    header.unresolved_table_offset = static_cast<uint32_t>(unresolved_offset);
    header.reloc_table_offset = static_cast<uint32_t>(reloc_offset);
    layout.section_offset = section_offset;
    layout.image_length = tables.bss_start;
    layout.tables_offset = dependency_offset;
    layout.size = reloc_offset + reloc_size + description_size;
    return layout;
}

std::vector<ModulePiece> module_pieces(const ModuleLayout& layout, const ObjectImage& image,
                                       const ModuleTables& tables, const ModuleSettings& options) {
    std::vector<ModulePiece> pieces;
    uint64_t at = 0;
    // Both helpers advance `at` by what they emit and skip empty parts, so offsets stay contiguous
    // and no piece has zero length.
    const auto bytes = [&](std::span<const uint8_t> part) {
        if (part.empty()) return;
        pieces.push_back({ModulePiece::Kind::bytes, at, part, 0});
        at += part.size();
    };
    const auto zeros = [&](uint64_t count) {
        if (count == 0) return;
        pieces.push_back({ModulePiece::Kind::zeros, at, {}, count});
        at += count;
    };
    if (layout.legacy) {
        bytes(bytes_of(layout.legacy_header));
    } else {
        // The header, the export table and the padding up to the section image.
        bytes(bytes_of(layout.header));
        bytes(tables.export_table);
        zeros(layout.section_offset - at);
    }
    const std::span<const uint8_t> stored = image.section_bytes.first(layout.stored_length);
    if (!stored.empty()) {
        pieces.push_back({ModulePiece::Kind::image, at, stored, 0});
        at += stored.size();
    }
    // Extended, this fills up to bss_start; legacy, up to the full section size. The subtraction
    // is unsigned, so image_length must not be below the stored length.
    zeros(layout.image_length - stored.size());
    if (!layout.legacy) {
        for (const std::string& name : options.dependency_modules) {
            bytes(bytes_of(name));
            zeros(1);
        }
        bytes(tables.unresolved_table);
    }
    // The relocations follow the image directly in a legacy module, and the unresolved table in an
    // extended one.
    bytes(tables.relocation_list);
    if (options.description) {
        bytes(bytes_of(*options.description));
        zeros(1);
    }
    return pieces;
}

}  // namespace plk
