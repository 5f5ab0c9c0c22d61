#include "runtime/test_module.hpp"

#include <utility>

namespace plk::test {

std::vector<uint8_t> module_file_bytes(const LoadableModule& module) {
    const ModuleCode& code = module.code;
    std::vector<uint8_t> exports, deps, unres, relocs;
    for (const auto& [offset, name] : code.exports) {
        add_u32(exports, offset);
        add_name(exports, name);
    }
    for (const std::string& d : module.dependencies) add_name(deps, d);
    for (const UnresolvedContents& u : code.unresolved) {
        uint32_t counts = static_cast<uint32_t>(u.relative.size() | u.absolute.size() << 16);
        add_u32(unres, counts);
        add_name(unres, u.name);
        for (uint32_t o : u.relative) add_u32(unres, o);
        for (uint32_t o : u.absolute) add_u32(unres, o);
    }
    for (uint32_t o : code.relocations) add_u32(relocs, o);

    const uint32_t file_size = static_cast<uint32_t>(code.image.size());
    const uint32_t section_offset = (80 + static_cast<uint32_t>(exports.size()) + 15) & ~15u;
    const uint32_t dep_offset = section_offset + file_size;
    const uint32_t unres_offset = dep_offset + static_cast<uint32_t>(deps.size());
    const uint32_t reloc_offset = unres_offset + static_cast<uint32_t>(unres.size());

    std::vector<uint8_t> out;
    out.reserve(reloc_offset + relocs.size());
    out.resize(80, 0);
    out[0] = 'P', out[1] = 'L', out[2] = 'K', out[3] = '1';
    put_u32(out, field::section_offset, section_offset);
    put_u32(out, field::element_size, 0xFFFFFFFFu);
    put_u32(out, field::reloc_count, static_cast<uint32_t>(code.relocations.size()));
    put_u32(out, field::header_size, 80);
    out[field::version_major] = 1;
    put_u32(out, field::reloc_table_offset, reloc_offset);
    put_u32(out, field::export_count, static_cast<uint32_t>(code.exports.size()));
    put_u32(out, field::export_table_offset, 80);
    put_u32(out, field::export_table_size, static_cast<uint32_t>(exports.size()));
    put_u32(out, field::dependency_count, static_cast<uint32_t>(module.dependencies.size()));
    put_u32(out, field::dependency_table_offset, dep_offset);
    put_u32(out, field::dependency_table_size, static_cast<uint32_t>(deps.size()));
    put_u32(out, field::unresolved_count, static_cast<uint32_t>(code.unresolved.size()));
    put_u32(out, field::unresolved_table_offset, unres_offset);
    put_u32(out, field::unresolved_table_size, static_cast<uint32_t>(unres.size()));
    put_u32(out, field::section_size, module.section_size ? module.section_size : file_size);
    put_u32(out, field::section_file_size, file_size);
    put_u32(out, field::init_offset, static_cast<uint32_t>(module.init_offset));
    put_u32(out, field::fini_offset, static_cast<uint32_t>(module.fini_offset));
    out.insert(out.end(), exports.begin(), exports.end());
    out.resize(section_offset, 0);
    for (const std::vector<uint8_t>* part :
         {&code.image, &std::as_const(deps), &std::as_const(unres), &std::as_const(relocs)})
        out.insert(out.end(), part->begin(), part->end());
    return out;
}

}  // namespace plk::test
