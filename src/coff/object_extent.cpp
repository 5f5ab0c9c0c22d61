#include "coff/object_extent.hpp"

#include <algorithm>

#include "coff/coff_records.hpp"

namespace plk {
namespace {

// The frame check reads the first bytes of a section's contents, whatever its size.
constexpr uint64_t section_start_bytes = 12;

}  // namespace

bool read_object_extent(FilePrefix& file, uint32_t sections) {
    if (!file.read_to(file_header_size)) return false;
    const FileHeader* fh = record_at<FileHeader>(file.bytes(), 0);
    if (fh == nullptr) return true;
    const uint64_t headers_at = file_header_size + uint64_t{fh->f_opthdr};
    const uint32_t count = std::min<uint32_t>(fh->f_nscns, sections);
    uint64_t extent = headers_at + uint64_t{count} * section_header_size;
    const uint64_t symbols_end = fh->f_symptr + uint64_t{fh->f_nsyms} * symbol_entry_size;
    // Both are read before anything they point to, so that the pointers can be followed (the
    // read may move the bytes: `fh` is not used behind it).
    if (!file.read_to(std::max(extent, symbols_end + string_table_size_field))) return false;
    std::span<const uint8_t> bytes = file.bytes();
    if (const ul32* strings_size = record_at<ul32>(bytes, symbols_end))
        extent = std::max(extent, symbols_end + *strings_size);
    extent = std::max(extent, symbols_end + string_table_size_field);
    for (uint32_t k = 0; k < count; ++k) {
        const SectionHeader* sh =
            record_at<SectionHeader>(bytes, headers_at + uint64_t{k} * section_header_size);
        if (sh == nullptr) break;
        // A section with no stored contents (s_scnptr 0) has nothing to read.
        if (sh->s_scnptr != 0)
            extent = std::max(extent, uint64_t{sh->s_scnptr} +
                                          std::max<uint64_t>(sh->s_size, section_start_bytes));
        uint64_t relocs = uint64_t{sh->s_nreloc} * relocation_entry_size;
        if (sh->has_extended_relocations()) {
            // The first entry's r_vaddr holds the real count plus one.
            const uint32_t relptr = sh->s_relptr;
            if (!file.read_to(uint64_t{relptr} + relocation_entry_size)) return false;
            // The read may have moved the bytes: the header is taken again.
            bytes = file.bytes();
            sh = record_at<SectionHeader>(bytes, headers_at + uint64_t{k} * section_header_size);
            if (const RelocationEntry* first = record_at<RelocationEntry>(bytes, relptr))
                relocs = uint64_t{first->r_vaddr} * relocation_entry_size;
        }
        extent = std::max(extent, sh->s_relptr + relocs);
    }
    return file.read_to(extent);
}

}  // namespace plk
