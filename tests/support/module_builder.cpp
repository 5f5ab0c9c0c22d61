/*
 * Assembles module images for tests as byte vectors, in an extended layout and a simpler legacy
 * one. The extended builder first serialises its variable-length tables, then derives each offset
 * from the sizes of the parts before it, and last fills the header and appends the parts. The
 * appending order must match the order the offsets assume, since nothing here checks them against
 * each other.
 */
#include "support/module_builder.hpp"

namespace plk::test {

std::vector<uint8_t> extended_module(const ModuleContents& module) {
    std::vector<uint8_t> exports;
    for (size_t i = 0; i < module.exports.size(); ++i) {
        // Exports are spaced 4 bytes apart, so the third gets 8, whether or not section_size
        // reaches that far.
        add_u32(exports, static_cast<uint32_t>(4 * i));
        add_name(exports, module.exports[i]);
    }
    std::vector<uint8_t> deps;
    for (const std::string& d : module.dependencies) add_name(deps, d);
    std::vector<uint8_t> unres;
    for (const UnresolvedContents& u : module.unresolved) {
        // Both counts precede the name, and the offsets follow it, relative ones first.
        add_u16(unres, static_cast<uint16_t>(u.relative.size()));
        add_u16(unres, static_cast<uint16_t>(u.absolute.size()));
        add_name(unres, u.name);
        for (uint32_t o : u.relative) add_u32(unres, o);
        for (uint32_t o : u.absolute) add_u32(unres, o);
    }
    const auto header = static_cast<uint32_t>(extended_header_size);
    // Rounds up to a multiple of 16: a header and exports ending at 0x65 put the section at 0x70.
    const uint32_t section_offset = (header + static_cast<uint32_t>(exports.size()) + 15) & ~15u;
    const uint32_t dep_offset = section_offset + module.section_size;
    const uint32_t unres_offset = dep_offset + static_cast<uint32_t>(deps.size());
    // No relocation bytes are appended, so this offset equals the size of the finished image.
    const uint32_t reloc_offset = unres_offset + static_cast<uint32_t>(unres.size());

    std::vector<uint8_t> out(extended_header_size, 0);
    out[0] = 'P', out[1] = 'L', out[2] = 'K', out[3] = '1';
    put_u32(out, field::section_offset, section_offset);
    put_u32(out, field::element_size, 0xFFFFFFFFu);
    put_u32(out, field::header_size, header);
    out[field::version_major] = 1;
    put_u32(out, field::reloc_table_offset, reloc_offset);
    put_u32(out, field::export_count, static_cast<uint32_t>(module.exports.size()));
    put_u32(out, field::export_table_offset, header);
    put_u32(out, field::export_table_size, static_cast<uint32_t>(exports.size()));
    put_u32(out, field::dependency_count, static_cast<uint32_t>(module.dependencies.size()));
    put_u32(out, field::dependency_table_offset, dep_offset);
    put_u32(out, field::dependency_table_size, static_cast<uint32_t>(deps.size()));
    put_u32(out, field::unresolved_count, static_cast<uint32_t>(module.unresolved.size()));
    put_u32(out, field::unresolved_table_offset, unres_offset);
    put_u32(out, field::unresolved_table_size, static_cast<uint32_t>(unres.size()));
    put_u32(out, field::section_size, module.section_size);
    put_u32(out, field::section_file_size, module.section_size);
    put_u32(out, field::init_offset, 0xFFFFFFFFu);
    put_u32(out, field::fini_offset, 0xFFFFFFFFu);
    out.insert(out.end(), exports.begin(), exports.end());
    // Zeros fill the alignment gap, so that the section starts exactly at the offset in the
    // header.
    out.resize(section_offset, 0);
    out.resize(section_offset + module.section_size, 0x90);
    out.insert(out.end(), deps.begin(), deps.end());
    out.insert(out.end(), unres.begin(), unres.end());
    return out;
}

std::vector<uint8_t> legacy_module(uint32_t section_size) {
    std::vector<uint8_t> out(legacy_header_size, 0);
    out[0] = 'P', out[1] = 'L', out[2] = 'K', out[3] = '1';
    // The section follows the header directly; a size of 0 leaves the header alone.
    put_u32(out, 8, section_size);
    out.resize(legacy_header_size + section_size, 0x90);
    return out;
}

}  // namespace plk::test
