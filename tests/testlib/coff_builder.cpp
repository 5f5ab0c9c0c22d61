/*
 * Turns a description of sections and symbols into the bytes of an object. build() first walks the
 * sections to fix every offset, then writes the file header, section headers, contents with
 * relocations, symbols and string table in that order. The two walks must count the same bytes,
 * since the headers hold offsets to data written after them. Values are not checked against each
 * other, so a test can describe an inconsistent object.
 */
#include "testlib/coff_builder.hpp"

#include <algorithm>

#include "testlib/le_bytes.hpp"

namespace plk::test {

// Auxiliary entries take up indices: after a symbol with one of them and a plain symbol, at 0 and
// 2, the next index is 3.
uint32_t CoffBuilder::next_index() const {
    uint32_t index = 0;
    for (const CoffSymbol& s : symbols) index += 1 + s.numaux;
    return index;
}

uint32_t CoffBuilder::add_symbol(const CoffSymbol& symbol) {
    uint32_t index = next_index();
    symbols.push_back(symbol);
    return index;
}

namespace {

// Pads with zeros to eight bytes and cuts longer names; a name of exactly eight has no terminator.
void add_inline_name(std::vector<uint8_t>& out, const std::string& name) {
    const size_t length = std::min<size_t>(name.size(), 8);
    out.insert(out.end(), name.begin(), name.begin() + static_cast<long>(length));
    out.insert(out.end(), 8 - length, 0);
}

void add_relocation(std::vector<uint8_t>& out, uint32_t vaddr, uint32_t symndx, uint16_t type) {
    add_u32(out, vaddr);
    add_u32(out, symndx);
    add_u16(out, type);
}

}  // namespace

std::vector<uint8_t> CoffBuilder::build() const {
    // Section contents and relocations follow the headers, section by section.
    const size_t count = sections.size();
    std::vector<uint32_t> scnptr(count), relptr(count), stored_relocations(count);
    // One section and no optional header put the first contents at 20 + 40 = 60; with 10 bytes and
    // 2 relocations, relptr is 70 and the symbol table starts at 90.
    size_t offset = coff::file_header_size + opthdr + coff::section_header_size * count;
    for (size_t i = 0; i < count; ++i) {
        const CoffSection& s = sections[i];
        scnptr[i] = s.stored ? static_cast<uint32_t>(offset) : 0;
        if (s.stored) offset += s.contents.size();
        relptr[i] = s.relocations.empty() ? 0 : static_cast<uint32_t>(offset);
        size_t entries = s.relocations.size();
        // 65,536 relocations take 65,537 entries, the extra one holding the count; exactly 65,535
        // still fit the 16-bit field.
        if (entries > 0xFFFF && allow_relocation_overflow) entries += 1;
        stored_relocations[i] = static_cast<uint32_t>(entries);
        offset += entries * coff::relocation_size;
    }

    std::vector<uint8_t> out;
    out.reserve(offset);
    add_u16(out, coff::i386_magic);
    add_u16(out, static_cast<uint16_t>(count));
    add_u32(out, 0);  // time stamp
    // After the loop, `offset` is the end of the last section's data, where the symbol table
    // begins.
    add_u32(out, static_cast<uint32_t>(offset));
    add_u32(out, next_index());
    add_u16(out, opthdr);
    add_u16(out, coff::file_flags);
    out.insert(out.end(), opthdr, 0);

    for (size_t i = 0; i < count; ++i) {
        const CoffSection& s = sections[i];
        const bool overflow = stored_relocations[i] > 0xFFFF;
        add_inline_name(out, s.name);
        add_u32(out, 0);  // physical address
        add_u32(out, 0);  // virtual address
        add_u32(out, s.size == UINT32_MAX ? static_cast<uint32_t>(s.contents.size()) : s.size);
        add_u32(out, scnptr[i]);
        add_u32(out, relptr[i]);
        add_u32(out, 0);  // line numbers
        add_u16(out, overflow ? 0xFFFF : static_cast<uint16_t>(stored_relocations[i]));
        add_u16(out, 0);
        add_u32(out, s.flags | (overflow ? coff::nreloc_overflow : 0));
    }
    for (size_t i = 0; i < count; ++i) {
        const CoffSection& s = sections[i];
        if (s.stored) out.insert(out.end(), s.contents.begin(), s.contents.end());
        // True only where the extra entry was counted; its address field carries the total, itself
        // included.
        if (stored_relocations[i] > s.relocations.size())
            add_relocation(out, stored_relocations[i], 0, 0);
        for (const CoffRelocation& r : s.relocations)
            add_relocation(out, r.vaddr, r.symndx, r.type);
    }

    // The first four bytes are kept for the table's length, so the first long name gets offset 4.
    std::vector<uint8_t> strings(4, 0);
    for (const CoffSymbol& s : symbols) {
        if (s.name.size() <= 8 && !s.force_string_table) {
            add_inline_name(out, s.name);
        } else {
            add_u32(out, 0);
            add_u32(out, static_cast<uint32_t>(strings.size()));
            add_name(strings, s.name);
        }
        add_u32(out, s.value);
        add_u16(out, static_cast<uint16_t>(s.scnum));
        add_u16(out, s.type);
        out.push_back(s.sclass);
        out.push_back(s.numaux);
        // With one auxiliary entry and four bytes in `aux`, 14 fill bytes follow; bytes of `aux`
        // beyond the entries are dropped.
        for (size_t k = 0; k < coff::symbol_size * s.numaux; ++k)
            out.push_back(k < s.aux.size() ? s.aux[k] : s.aux_fill);
    }
    // The length includes its own four bytes, so a table without names says 4.
    set_u32(strings.data(), static_cast<uint32_t>(strings.size()));
    out.insert(out.end(), strings.begin(), strings.end());
    return out;
}

CoffBuilder single_section(std::vector<uint8_t> contents) {
    CoffBuilder b;
    CoffSection s;
    s.contents = std::move(contents);
    b.sections.push_back(std::move(s));
    return b;
}

// Gives only the first four bytes; the symbol's numaux must be set for them to be written.
std::vector<uint8_t> section_aux(uint32_t length) {
    std::vector<uint8_t> aux;
    add_u32(aux, length);
    return aux;
}

}  // namespace plk::test
