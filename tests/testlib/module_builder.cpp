/*
 * Assembles module files in memory as byte vectors. module_from_parts serialises each table into a
 * buffer of its own first, because the header holds sizes and offsets that must be known before
 * the pieces are joined. extended_module fills a ModuleParts from a shorter description and goes
 * through the same path, while legacy_module writes its header and image directly. The contents
 * are not validated, so a test can ask for inconsistent offsets and get them.
 */
#include "testlib/module_builder.hpp"

#include <utility>

namespace plk::test {

std::vector<uint8_t> module_from_parts(const ModuleParts& parts) {
    std::vector<uint8_t> exports, deps, unres, relocs;
    for (const auto& [offset, name] : parts.exports) {
        add_u32(exports, offset);
        add_name(exports, name);
    }
    for (const std::string& d : parts.dependencies) add_name(deps, d);
    for (const UnresolvedContents& u : parts.unresolved) {
        // Both counts are stored in 16 bits, so each list has to stay at 65535 entries or fewer
        // for its count to match the offsets written after the name.
        add_u16(unres, static_cast<uint16_t>(u.relative.size()));
        add_u16(unres, static_cast<uint16_t>(u.absolute.size()));
        add_name(unres, u.name);
        for (uint32_t o : u.relative) add_u32(unres, o);
        for (uint32_t o : u.absolute) add_u32(unres, o);
    }
    for (uint32_t o : parts.relocations) add_u32(relocs, o);
    const auto header = static_cast<uint32_t>(extended_header_size);
    const auto file_size = static_cast<uint32_t>(parts.image.size());
    // Rounds the end of the exports up to a multiple of 16: 21 bytes of exports end at 101, and
    // (101 + 15) & ~15 is 112; 16 bytes end at 96, which stays 96.
    const uint32_t section_offset = (header + static_cast<uint32_t>(exports.size()) + 15) & ~15u;
    // From here each part starts where the one before ends, without padding. The order of these
    // sums must match the order of the inserts below.
    const uint32_t dep_offset = section_offset + file_size;
    const uint32_t unres_offset = dep_offset + static_cast<uint32_t>(deps.size());
    const uint32_t reloc_offset = unres_offset + static_cast<uint32_t>(unres.size());

    std::vector<uint8_t> out;
    out.reserve(reloc_offset + relocs.size());
    out.resize(extended_header_size, 0);
    out[0] = 'P', out[1] = 'L', out[2] = 'K', out[3] = '1';
    put_u32(out, field::section_offset, section_offset);
    put_u32(out, field::element_size, 0xFFFFFFFFu);
    put_u32(out, field::reloc_count, static_cast<uint32_t>(parts.relocations.size()));
    put_u32(out, field::header_size, header);
    out[field::version_major] = 1;
    put_u32(out, field::reloc_table_offset, reloc_offset);
    put_u32(out, field::export_count, static_cast<uint32_t>(parts.exports.size()));
    put_u32(out, field::export_table_offset, header);
    put_u32(out, field::export_table_size, static_cast<uint32_t>(exports.size()));
    put_u32(out, field::dependency_count, static_cast<uint32_t>(parts.dependencies.size()));
    put_u32(out, field::dependency_table_offset, dep_offset);
    put_u32(out, field::dependency_table_size, static_cast<uint32_t>(deps.size()));
    put_u32(out, field::unresolved_count, static_cast<uint32_t>(parts.unresolved.size()));
    put_u32(out, field::unresolved_table_offset, unres_offset);
    put_u32(out, field::unresolved_table_size, static_cast<uint32_t>(unres.size()));
    put_u32(out, field::section_size, parts.section_size ? parts.section_size : file_size);
    put_u32(out, field::section_file_size, file_size);
    put_u32(out, field::init_offset, static_cast<uint32_t>(parts.init_offset));
    put_u32(out, field::fini_offset, static_cast<uint32_t>(parts.fini_offset));
    out.insert(out.end(), exports.begin(), exports.end());
    // Zeros fill the gap up to the aligned offset, so that the image lands exactly at
    // section_offset.
    out.resize(section_offset, 0);
    // parts is const but the local buffers are not; as_const gives the four pointers one type,
    // which the braced list needs.
    for (const std::vector<uint8_t>* part :
         {&parts.image, &std::as_const(deps), &std::as_const(unres), &std::as_const(relocs)})
        out.insert(out.end(), part->begin(), part->end());
    return out;
}

std::vector<uint8_t> extended_module(const ModuleContents& module) {
    ModuleParts parts;
    parts.image.assign(module.section_size, 0x90);
    // The third export gets offset 8. Offsets are not held against section_size: with 32 bytes, a
    // ninth export at 32 lies past the image.
    for (size_t i = 0; i < module.exports.size(); ++i)
        parts.exports.push_back({static_cast<uint32_t>(4 * i), module.exports[i]});
    parts.dependencies = module.dependencies;
    parts.unresolved = module.unresolved;
    return module_from_parts(parts);
}

std::vector<uint8_t> legacy_module(uint32_t section_size) {
    std::vector<uint8_t> out(legacy_header_size, 0);
    out[0] = 'P', out[1] = 'L', out[2] = 'K', out[3] = '1';
    put_u32(out, 8, section_size);
    out.resize(legacy_header_size + section_size, 0x90);
    return out;
}

}  // namespace plk::test
