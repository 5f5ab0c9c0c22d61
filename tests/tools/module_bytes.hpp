// Extended and legacy modules crafted byte by byte for tests, laid out as the loader expects,
// without the tool's own writers.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace plk::test {

// Offsets of the extended header's fields.
namespace field {
inline constexpr size_t section_offset = 4;
inline constexpr size_t element_size = 8;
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

inline void put_u32(std::vector<uint8_t>& bytes, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint32_t get_u32(const std::vector<uint8_t>& bytes, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{bytes[at + i]} << (8 * i);
    return v;
}

inline void add_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline void add_name(std::vector<uint8_t>& out, const std::string& name) {
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(0);
}

inline std::vector<uint8_t> extended_module(const ModuleContents& module) {
    std::vector<uint8_t> exports;
    for (size_t i = 0; i < module.exports.size(); ++i) {
        add_u32(exports, static_cast<uint32_t>(4 * i));
        add_name(exports, module.exports[i]);
    }
    std::vector<uint8_t> deps;
    for (const std::string& d : module.dependencies) add_name(deps, d);
    std::vector<uint8_t> unres;
    for (const UnresolvedContents& u : module.unresolved) {
        unres.push_back(static_cast<uint8_t>(u.relative.size()));
        unres.push_back(static_cast<uint8_t>(u.relative.size() >> 8));
        unres.push_back(static_cast<uint8_t>(u.absolute.size()));
        unres.push_back(static_cast<uint8_t>(u.absolute.size() >> 8));
        add_name(unres, u.name);
        for (uint32_t o : u.relative) add_u32(unres, o);
        for (uint32_t o : u.absolute) add_u32(unres, o);
    }
    const uint32_t section_offset = (80 + static_cast<uint32_t>(exports.size()) + 15) & ~15u;
    const uint32_t dep_offset = section_offset + module.section_size;
    const uint32_t unres_offset = dep_offset + static_cast<uint32_t>(deps.size());
    const uint32_t reloc_offset = unres_offset + static_cast<uint32_t>(unres.size());

    std::vector<uint8_t> out(80, 0);
    out[0] = 'P', out[1] = 'L', out[2] = 'K', out[3] = '1';
    put_u32(out, field::section_offset, section_offset);
    put_u32(out, field::element_size, 0xFFFFFFFFu);
    put_u32(out, 16, 80);
    out[20] = 1;
    put_u32(out, field::reloc_table_offset, reloc_offset);
    put_u32(out, field::export_count, static_cast<uint32_t>(module.exports.size()));
    put_u32(out, field::export_table_offset, 80);
    put_u32(out, field::export_table_size, static_cast<uint32_t>(exports.size()));
    put_u32(out, field::dependency_count, static_cast<uint32_t>(module.dependencies.size()));
    put_u32(out, field::dependency_table_offset, dep_offset);
    put_u32(out, field::dependency_table_size, static_cast<uint32_t>(deps.size()));
    put_u32(out, field::unresolved_count, static_cast<uint32_t>(module.unresolved.size()));
    put_u32(out, field::unresolved_table_offset, unres_offset);
    put_u32(out, field::unresolved_table_size, static_cast<uint32_t>(unres.size()));
    put_u32(out, 64, module.section_size);
    put_u32(out, 68, module.section_size);
    put_u32(out, 72, 0xFFFFFFFFu);
    put_u32(out, 76, 0xFFFFFFFFu);
    out.insert(out.end(), exports.begin(), exports.end());
    out.resize(section_offset, 0);
    out.resize(section_offset + module.section_size, 0x90);
    out.insert(out.end(), deps.begin(), deps.end());
    out.insert(out.end(), unres.begin(), unres.end());
    return out;
}

// A legacy module: 16-byte header, section image, no tables.
inline std::vector<uint8_t> legacy_module(uint32_t section_size = 32) {
    std::vector<uint8_t> out(16, 0);
    out[0] = 'P', out[1] = 'L', out[2] = 'K', out[3] = '1';
    put_u32(out, 8, section_size);
    out.resize(16 + section_size, 0x90);
    return out;
}

inline void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace plk::test
