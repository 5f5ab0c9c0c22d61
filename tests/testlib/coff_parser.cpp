/*
 * Reads an object's headers, sections and symbols into plain structures, following the offsets
 * stored in the file. need() checks a range before the records in it are used, and a failed check
 * ends the parse with an exception, so no partial result is returned. Positions are kept in 64
 * bits, so sums and products of the 32-bit fields do not wrap. Section names may refer to the
 * string table, whose place is therefore worked out before the sections are read.
 */
#include "testlib/coff_parser.hpp"

#include <stdexcept>

#include "testlib/le_bytes.hpp"

namespace plk::test {
namespace {

void need(const std::vector<uint8_t>& bytes, uint64_t at, uint64_t length, const char* what) {
    // Subtracting instead of adding keeps a huge length from wrapping: in 100 bytes, 20 at 90
    // fails because only 10 remain. An empty range at the very end passes.
    if (at > bytes.size() || length > bytes.size() - at)
        throw std::runtime_error(std::string(what) + " outside the object");
}

// The zero-terminated name at `offset` of the string table at `strings`.
std::string string_at(const std::vector<uint8_t>& bytes, uint64_t strings, uint64_t offset) {
    std::string name;
    for (uint64_t at = strings + offset;; ++at) {
        // Checked byte by byte, so a name without a terminator throws at the end of the file.
        need(bytes, at, 1, "name");
        if (bytes[at] == 0) return name;
        name.push_back(static_cast<char>(bytes[at]));
    }
}

// Eight bytes of a name field, up to the first zero.
std::string inline_name(const std::vector<uint8_t>& bytes, uint64_t at) {
    // Does no range check; the caller must already have checked the record that holds the field.
    std::string name;
    for (uint64_t k = 0; k < 8 && bytes[at + k] != 0; ++k)
        name.push_back(static_cast<char>(bytes[at + k]));
    return name;
}

}  // namespace

ParsedCoff parse_coff(const std::vector<uint8_t>& bytes) {
    need(bytes, 0, coff::file_header_size, "file header");
    const uint16_t nscns = get_u16(bytes, coff::f_nscns_at);
    const uint64_t symptr = get_u32(bytes, coff::f_symptr_at);
    const uint64_t nsyms = get_u32(bytes, coff::f_nsyms_at);
    // The string table has no offset of its own: it follows the last symbol entry directly.
    const uint64_t strings = symptr + coff::symbol_size * nsyms;
    ParsedCoff coff_file;

    const uint64_t headers = coff::file_header_size + get_u16(bytes, coff::f_opthdr_at);
    need(bytes, headers, uint64_t{coff::section_header_size} * nscns, "section headers");
    for (uint16_t s = 0; s < nscns; ++s) {
        const uint64_t h = headers + uint64_t{coff::section_header_size} * s;
        ParsedSection section;
        section.name = inline_name(bytes, h);
        // "/4" means the name at offset 4 of the string table; a lone "/" is kept as a name.
        if (section.name.size() > 1 && section.name[0] == '/')
            section.name = string_at(bytes, strings, std::stoul(section.name.substr(1)));
        section.size = get_u32(bytes, h + coff::s_size_at);
        section.scnptr = get_u32(bytes, h + coff::s_scnptr_at);
        section.relptr = get_u32(bytes, h + coff::s_relptr_at);
        section.flags = get_u32(bytes, h + coff::s_flags_at);
        // Without stored data the contents stay empty, though `size` keeps the header's value.
        if (section.scnptr != 0) {
            need(bytes, section.scnptr, section.size, "section contents");
            section.contents.assign(bytes.begin() + section.scnptr,
                                    bytes.begin() + section.scnptr + section.size);
        }
        uint64_t count = get_u16(bytes, h + coff::s_nreloc_at);
        uint64_t first = section.relptr;
        // The flag and the full field must both be present. A first entry of 65,537 then gives
        // 65,536 relocations, starting ten bytes later.
        if ((section.flags & coff::nreloc_overflow) && count == 0xFFFF) {
            count = uint64_t{get_u32(bytes, section.relptr)} - 1;  // the first entry counts all
            first += coff::relocation_size;
        }
        need(bytes, first, coff::relocation_size * count, "relocations");
        for (uint64_t r = 0; r < count; ++r) {
            const uint64_t at = first + coff::relocation_size * r;
            section.relocations.push_back(
                {get_u32(bytes, at), get_u32(bytes, at + 4), get_u16(bytes, at + 8)});
        }
        coff_file.sections.push_back(std::move(section));
    }

    need(bytes, symptr, coff::symbol_size * nsyms, "symbol table");
    for (uint64_t i = 0; i < nsyms;) {
        const uint64_t at = symptr + coff::symbol_size * i;
        ParsedSymbol symbol;
        symbol.index = static_cast<uint32_t>(i);
        // Four zero bytes mark a long name, whose string table offset is in the next four.
        symbol.name = get_u32(bytes, at) == 0 ? string_at(bytes, strings, get_u32(bytes, at + 4))
                                              : inline_name(bytes, at);
        symbol.value = get_u32(bytes, at + coff::n_value_at);
        // The field is signed: 0xFFFF becomes -1.
        symbol.scnum = static_cast<int16_t>(get_u16(bytes, at + coff::n_scnum_at));
        symbol.type = get_u16(bytes, at + coff::n_type_at);
        symbol.sclass = bytes[at + coff::n_sclass_at];
        symbol.numaux = bytes[at + coff::n_numaux_at];
        coff_file.symbols.push_back(std::move(symbol));
        // Steps over the auxiliary entries, so index 0 with one of them is followed by 2. The
        // count comes from the stored symbol because the local one was moved from.
        i += 1 + uint64_t{coff_file.symbols.back().numaux};
    }
    return coff_file;
}

}  // namespace plk::test
