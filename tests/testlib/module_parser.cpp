/*
 * Turns the bytes of an extended module into a ParsedModule, throwing at the first inconsistency.
 * The header comes first, since its offsets and counts drive all later reads; then each table is
 * walked by a position that has to land exactly on the table's end. ModuleCursor refers to the
 * caller's bytes and makes the bounds checks that the plain pointer reads lack. Tables are checked
 * one by one, so gaps or overlaps between them go unreported.
 */
#include "testlib/module_parser.hpp"

#include <stdexcept>

#include "testlib/le_bytes.hpp"
#include "testlib/module_builder.hpp"

namespace plk::test {
namespace {

struct ModuleCursor {
    const std::vector<uint8_t>& bytes;

    // Compares by subtraction because a sum could wrap; the first test keeps the subtraction from
    // going below zero. With 100 bytes, 8 bytes at 96 fail as 8 > 4.
    void need(uint64_t at, uint64_t length, const char* what) const {
        if (at > bytes.size() || length > bytes.size() - at)
            throw std::runtime_error(std::string(what) + " outside the module");
    }
    uint32_t u32(uint64_t at, const char* what) const {
        need(at, 4, what);
        return get_u32(bytes.data() + at);
    }
    uint16_t u16(uint64_t at, const char* what) const {
        need(at, 2, what);
        return get_u16(bytes.data() + at);
    }
    // Moves the caller's position past the terminating zero, ready for the next field. The bytes
    // are read unchecked, so `end` must come from table(). An empty name consumes one byte.
    std::string name(uint64_t& at, uint64_t end, const char* what) const {
        std::string text;
        while (true) {
            if (at >= end) throw std::runtime_error(std::string("unterminated name in ") + what);
            uint8_t c = bytes[at++];
            if (c == 0) return text;
            text.push_back(static_cast<char>(c));
        }
    }
    // The bytes [offset, offset + size) of one table.
    uint64_t table(uint64_t offset, uint64_t size, const char* what) const {
        // The 64-bit sum cannot wrap, as the callers pass values that come from 32-bit header
        // fields.
        need(offset, size, what);
        return offset + size;
    }
    // Catches a count that is too small for its table; one that is too large runs into the table's
    // end earlier, inside the loops.
    static void filled(uint64_t at, uint64_t end, const char* what) {
        if (at != end) throw std::runtime_error(std::string(what) + " not filled by its entries");
    }
};

}  // namespace

ParsedModule parse_extended_module(const std::vector<uint8_t>& bytes) {
    ModuleCursor m{bytes};
    m.need(0, extended_header_size, "header");
    // The check above guarantees 80 bytes, so the header reads need no checks of their own. The
    // second test also tells the formats apart: legacy_module stores the section size at this same
    // offset 8.
    if (std::string(bytes.begin(), bytes.begin() + 4) != "PLK1" ||
        get_u32(bytes, field::element_size) != 0xFFFFFFFF)
        throw std::runtime_error("not an extended module");
    ParsedModule p;
    auto u32 = [&](size_t at) { return get_u32(bytes, at); };
    p.section_offset = u32(field::section_offset);
    p.element_size = u32(field::element_size);
    p.reloc_count = u32(field::reloc_count);
    p.header_size = u32(field::header_size);
    p.version_major = bytes[field::version_major];
    p.version_minor = bytes[field::version_minor];
    p.flags = get_u16(bytes, field::flags);
    p.reloc_table_offset = u32(field::reloc_table_offset);
    p.export_count = u32(field::export_count);
    p.export_table_offset = u32(field::export_table_offset);
    p.export_table_size = u32(field::export_table_size);
    p.dependency_count = u32(field::dependency_count);
    p.dependency_table_offset = u32(field::dependency_table_offset);
    p.dependency_table_size = u32(field::dependency_table_size);
    p.unresolved_count = u32(field::unresolved_count);
    p.unresolved_table_offset = u32(field::unresolved_table_offset);
    p.unresolved_table_size = u32(field::unresolved_table_size);
    p.section_size = u32(field::section_size);
    p.section_file_size = u32(field::section_file_size);
    // The cast restores negative values: 0xFFFFFFFF becomes -1, the builder's default.
    p.init_offset = static_cast<int32_t>(u32(field::init_offset));
    p.fini_offset = static_cast<int32_t>(u32(field::fini_offset));

    uint64_t at = p.export_table_offset;
    uint64_t end = m.table(at, p.export_table_size, "export table");
    for (uint32_t i = 0; i < p.export_count; ++i) {
        ParsedExport e;
        // u32() would only notice the end of the file, so the end of the table is tested here.
        // `at` does not pass `end`, so the difference cannot wrap.
        if (end - at < 4) throw std::runtime_error("export entry outside the export table");
        e.offset = m.u32(at, "export table");
        at += 4;
        e.name = m.name(at, end, "export table");
        p.exports.push_back(e);
    }
    ModuleCursor::filled(at, end, "export table");

    m.need(p.section_offset, p.section_file_size, "section image");
    p.image.assign(bytes.begin() + p.section_offset,
                   bytes.begin() + p.section_offset + p.section_file_size);

    at = p.dependency_table_offset;
    end = m.table(at, p.dependency_table_size, "dependency table");
    for (uint32_t i = 0; i < p.dependency_count; ++i)
        p.dependencies.push_back(m.name(at, end, "dependency table"));
    ModuleCursor::filled(at, end, "dependency table");

    at = p.unresolved_table_offset;
    end = m.table(at, p.unresolved_table_size, "unresolved table");
    for (uint32_t i = 0; i < p.unresolved_count; ++i) {
        ParsedUnresolved u;
        if (end - at < 4) throw std::runtime_error("unresolved entry outside its table");
        uint16_t relative = m.u16(at, "unresolved table"),
                 absolute = m.u16(at + 2, "unresolved table");
        at += 4;
        u.name = m.name(at, end, "unresolved table");
        // Tests both lists at once, before reading them: counts of 2 and 1 need three words, and
        // 11 bytes left hold only two, so that entry throws. The reads below therefore cannot
        // fail, which is why they pass an empty label.
        if ((end - at) / 4 < uint64_t{relative} + absolute)
            throw std::runtime_error("references outside the unresolved table");
        for (uint16_t k = 0; k < relative; ++k, at += 4) u.relative.push_back(m.u32(at, ""));
        for (uint16_t k = 0; k < absolute; ++k, at += 4) u.absolute.push_back(m.u32(at, ""));
        p.unresolved.push_back(std::move(u));
    }
    ModuleCursor::filled(at, end, "unresolved table");

    at = p.reloc_table_offset;
    // Multiplied in 64 bits: in 32 bits a count of 0x40000000 would give a size of 0 and pass the
    // check.
    end = m.table(at, uint64_t{4} * p.reloc_count, "relocation table");
    for (; at < end; at += 4) p.relocations.push_back(get_u32(bytes.data() + at));
    // No header field read here gives the description's place, so it is whatever follows the
    // relocation list, possibly nothing.
    p.description.assign(bytes.begin() + static_cast<long>(end), bytes.end());
    return p;
}

}  // namespace plk::test
