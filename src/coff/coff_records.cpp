/*
 * Converts COFF records between stored bytes and structs one field at a time, so struct layout
 * never decides the format. Each reader checks that the whole record fits before loading a field
 * and returns nothing otherwise; the values themselves are not judged. The writers append at the
 * end of `out`, so the order of calls sets the file's layout.
 */
#include "coff/coff_records.hpp"

#include <algorithm>

#include "coff/byte_order.hpp"

namespace plk {

// Both read the same eight name bytes, so n_offset means something only when n_zeroes is 0: for an
// inline ".text" it would give 0x74, the final 't'.
uint32_t SymbolEntry::n_zeroes() const { return load_u32(n_name.data()); }
uint32_t SymbolEntry::n_offset() const { return load_u32(n_name.data() + 4); }

std::optional<FileHeader> read_file_header(std::span<const uint8_t> bytes, size_t offset) {
    // This one check covers every load below: the last takes 2 bytes at 18 and ends at 20, the
    // record's size.
    if (!fits(bytes.size(), offset, file_header_size)) return std::nullopt;
    const uint8_t* p = bytes.data() + offset;
    FileHeader h;
    h.f_magic = load_u16(p);
    h.f_nscns = load_u16(p + 2);
    h.f_timdat = load_u32(p + 4);
    h.f_symptr = load_u32(p + 8);
    h.f_nsyms = load_u32(p + 12);
    h.f_opthdr = load_u16(p + 16);
    h.f_flags = load_u16(p + 18);
    return h;
}

std::optional<SectionHeader> read_section_header(std::span<const uint8_t> bytes, size_t offset) {
    if (!fits(bytes.size(), offset, section_header_size)) return std::nullopt;
    const uint8_t* p = bytes.data() + offset;
    SectionHeader h;
    // All eight bytes are taken; a name that fills them has no terminating zero.
    std::copy(p, p + 8, h.s_name.begin());
    h.s_paddr = load_u32(p + 8);
    h.s_vaddr = load_u32(p + 12);
    h.s_size = load_u32(p + 16);
    h.s_scnptr = load_u32(p + 20);
    h.s_relptr = load_u32(p + 24);
    h.s_lnnoptr = load_u32(p + 28);
    h.s_nreloc = load_u16(p + 32);
    h.s_nlnno = load_u16(p + 34);
    h.s_flags = load_u32(p + 36);
    return h;
}

std::optional<RelocationEntry> read_relocation_entry(std::span<const uint8_t> bytes, size_t offset) {
    if (!fits(bytes.size(), offset, relocation_entry_size)) return std::nullopt;
    const uint8_t* p = bytes.data() + offset;
    RelocationEntry r;
    r.r_vaddr = load_u32(p + r_vaddr_at);
    r.r_symndx = load_u32(p + r_symndx_at);
    r.r_type = load_u16(p + r_type_at);
    return r;
}

void write_file_header(std::vector<uint8_t>& out, const FileHeader& h) {
    append_u16(out, h.f_magic);
    append_u16(out, h.f_nscns);
    append_u32(out, h.f_timdat);
    append_u32(out, h.f_symptr);
    append_u32(out, h.f_nsyms);
    append_u16(out, h.f_opthdr);
    append_u16(out, h.f_flags);
}

void write_section_header(std::vector<uint8_t>& out, const SectionHeader& h) {
    out.insert(out.end(), h.s_name.begin(), h.s_name.end());
    append_u32(out, h.s_paddr);
    append_u32(out, h.s_vaddr);
    append_u32(out, h.s_size);
    append_u32(out, h.s_scnptr);
    append_u32(out, h.s_relptr);
    append_u32(out, h.s_lnnoptr);
    // Written as given: for 70000 relocations the caller sets STYP_NRELOC_OVFL, passes 0xFFFF here
    // and puts 70001 in the first entry's r_vaddr.
    append_u16(out, h.s_nreloc);
    append_u16(out, h.s_nlnno);
    append_u32(out, h.s_flags);
}

void write_symbol_entry(std::vector<uint8_t>& out, const SymbolEntry& e) {
    out.insert(out.end(), e.n_name.begin(), e.n_name.end());
    append_u32(out, e.n_value);
    // The cast keeps the bits of a negative section number: -1 is stored as 0xFFFF.
    append_u16(out, static_cast<uint16_t>(e.n_scnum));
    append_u16(out, e.n_type);
    out.push_back(e.n_sclass);
    // Readers step over this many entries, so the caller must append exactly that many auxiliary
    // ones next.
    out.push_back(e.n_numaux);
}

void write_relocation_entry(std::vector<uint8_t>& out, const RelocationEntry& r) {
    append_u32(out, r.r_vaddr);
    append_u32(out, r.r_symndx);
    append_u16(out, r.r_type);
}

}  // namespace plk
