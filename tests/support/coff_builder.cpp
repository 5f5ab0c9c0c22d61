/*
 * Lays out a COFF object in memory in two passes: the first walks the sections to fix the file
 * offsets, the second appends headers, contents, relocations, symbols and strings in that same
 * order. The offsets written in the headers hold only while both passes count the same bytes, so a
 * change to one needs the same change in the other. Symbol numbering and the header's symbol count
 * come from one shared method. Separate helpers move whole byte vectors to and from disk.
 */
#include "support/coff_builder.hpp"

#include <fstream>
#include <iterator>

#include "coff/byte_order.hpp"
#include "coff/coff_records.hpp"

namespace plk::test {

// Auxiliary entries take up table slots too: after two symbols with numaux 0 and 2 the next index
// is 1 + 3 = 4. Over the whole list this is also the table's length.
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

std::vector<uint8_t> CoffBuilder::build() const {
    std::vector<uint8_t> out;
    size_t header_end = file_header_size + opthdr + section_header_size * sections.size();

    // Section contents and relocations follow the headers, section by section.
    std::vector<uint32_t> scnptr(sections.size()), relptr(sections.size());
    std::vector<uint32_t> nreloc_stored(sections.size());
    size_t offset = header_end;
    for (size_t i = 0; i < sections.size(); ++i) {
        const CoffSection& s = sections[i];
        scnptr[i] = s.stored ? static_cast<uint32_t>(offset) : 0;
        if (s.stored) offset += s.contents.size();
        relptr[i] = s.relocations.empty() ? 0 : static_cast<uint32_t>(offset);
        size_t entries = s.relocations.size();
        // Exactly 65,535 relocations get no extra entry; 65,536 become 65,537 entries, and
        // everything after them moves on by one entry.
        if (entries > 0xFFFF && allow_relocation_overflow) entries += 1;
        nreloc_stored[i] = static_cast<uint32_t>(entries);
        offset += entries * relocation_entry_size;
    }
    uint32_t symptr = static_cast<uint32_t>(offset);

    FileHeader fh;
    fh.f_magic = 0x014C;
    fh.f_nscns = static_cast<uint16_t>(sections.size());
    fh.f_symptr = symptr;
    fh.f_nsyms = next_index();
    fh.f_opthdr = opthdr;
    fh.f_flags = 0x0104;
    write_file_header(out, fh);
    out.insert(out.end(), opthdr, 0);

    for (size_t i = 0; i < sections.size(); ++i) {
        const CoffSection& s = sections[i];
        SectionHeader sh;
        // A name longer than 8 bytes is cut, not moved to the string table.
        for (size_t k = 0; k < s.name.size() && k < 8; ++k) sh.s_name[k] = static_cast<uint8_t>(s.name[k]);
        sh.s_size = s.size == UINT32_MAX ? static_cast<uint32_t>(s.contents.size()) : s.size;
        sh.s_scnptr = scnptr[i];
        sh.s_relptr = relptr[i];
        sh.s_flags = s.flags;
        if (nreloc_stored[i] > 0xFFFF) {
            sh.s_nreloc = 0xFFFF;
            sh.s_flags |= STYP_NRELOC_OVFL;
        } else {
            sh.s_nreloc = static_cast<uint16_t>(nreloc_stored[i]);
        }
        write_section_header(out, sh);
    }
    for (size_t i = 0; i < sections.size(); ++i) {
        const CoffSection& s = sections[i];
        if (s.stored) out.insert(out.end(), s.contents.begin(), s.contents.end());
        // The stored count exceeds the relocations only if the count entry was added above, and
        // that entry must come first.
        if (nreloc_stored[i] > s.relocations.size())
            write_relocation_entry(out, RelocationEntry{nreloc_stored[i], 0, 0});
        for (const CoffRelocation& r : s.relocations)
            write_relocation_entry(out, RelocationEntry{r.vaddr, r.symndx, r.type});
    }

    // The first four bytes hold the table's length, which counts themselves, so the first long
    // name is at offset 4. The length is known only after the last name.
    std::vector<uint8_t> strings(4, 0);
    for (const CoffSymbol& s : symbols) {
        SymbolEntry e;
        if (s.name.size() <= 8 && !s.force_string_table) {
            for (size_t k = 0; k < s.name.size(); ++k) e.n_name[k] = static_cast<uint8_t>(s.name[k]);
        } else {
            // Four zero bytes mark the other four as a string table offset, not as characters of a
            // name.
            store_u32(e.n_name.data(), 0);
            store_u32(e.n_name.data() + 4, static_cast<uint32_t>(strings.size()));
            strings.insert(strings.end(), s.name.begin(), s.name.end());
            strings.push_back(0);
        }
        e.n_value = s.value;
        e.n_scnum = s.scnum;
        e.n_sclass = s.sclass;
        e.n_numaux = s.numaux;
        write_symbol_entry(out, e);
        for (int a = 0; a < s.numaux; ++a) out.insert(out.end(), symbol_entry_size, s.aux_fill);
    }
    store_u32(strings.data(), static_cast<uint32_t>(strings.size()));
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

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(f);
}

// A file that cannot be opened gives an empty vector, just as an empty file does.
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace plk::test
