#include "coff/object_image.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "coff/debug_sections.hpp"
#include "coff/object_extent.hpp"
#include "support/byte_order.hpp"
#include "support/cleanup_registry.hpp"
#include "support/failure.hpp"

namespace plk {
namespace {

[[noreturn]] void fail_cannot_open() {
    fail(status_file,
         diagnostic(std::string("cannot open linker output file `") + tmp_object_name + "'\n"));
}

// A regular file is mapped and nothing of it read yet (the section's uninitialised part is never
// touched); anything else is read as far as its headers declare.
std::optional<ByteBuffer> linker_output_bytes(bool& opened,
                                              std::shared_ptr<TemporaryFile>& temporary) {
    std::optional<FilePrefix> file = FilePrefix::open_tool_output(tmp_object_name);
    // Whatever stands there now is the linker's doing, read or not (a folder, say).
    struct stat info {};
    opened = file.has_value() || ::lstat(tmp_object_name, &info) == 0;
    if (!file) return std::nullopt;
    if (std::optional<ByteBuffer> mapped = file->map()) {
        temporary = std::make_shared<TemporaryFile>(file->descriptor());
        return mapped;
    }
    // Every section's header counts: those behind the first hold debugging information (-g).
    if (!read_object_extent(*file, UINT16_MAX)) return std::nullopt;
    return ByteBuffer(file->take());
}

// The headers and tables, which every step reads, are read in at once; the section's contents
// only as far as the module stores them, when it is written.
void read_in_all_but_contents(const ByteBuffer& bytes,
                              const std::optional<SectionHeader>& section) {
    const std::span<const uint8_t> all = bytes;
    uint64_t begin = all.size();
    uint64_t end = all.size();
    if (section && section->s_scnptr != 0) {
        begin = std::min<uint64_t>(section->s_scnptr, all.size());
        end = std::min<uint64_t>(begin + section->s_size, all.size());
    }
    read_in(bytes, all.first(static_cast<size_t>(begin)));
    read_in(bytes, all.subspan(static_cast<size_t>(end)));
}

LinkerOutput read_linker_output(bool first_open) {
    // Mapped: only the linker writes plk_tmp.o, and it has finished before the file is read.
    bool opened = false;
    std::shared_ptr<TemporaryFile> temporary;
    std::optional<ByteBuffer> bytes = linker_output_bytes(opened, temporary);
    if (!bytes) {
        // A file that opens but cannot be read (a directory, say) is still the linker's: the
        // cleanup is armed for it all the same.
        if (first_open && opened) arm_cleanup();
        fail_cannot_open();
    }
    if (first_open) arm_cleanup();
    const FileHeader* header = record_at<FileHeader>(std::as_const(*bytes), 0);
    if (header == nullptr) fail_linker_output_corrupt();
    const FileHeader file_header = *header;
    LinkerOutput output = linker_output(std::move(*bytes), file_header, std::move(temporary));
    read_in_all_but_contents(output.bytes, output.section_header);
    return output;
}

}  // namespace

LinkerOutput linker_output(ByteBuffer bytes, const FileHeader& header,
                           std::shared_ptr<TemporaryFile> temporary) {
    LinkerOutput output{std::move(bytes), header, std::nullopt, std::move(temporary)};
    // The one section's header follows the file header and the optional header.
    if (const SectionHeader* section = record_at<SectionHeader>(
            std::as_const(output.bytes), file_header_size + uint64_t{header.f_opthdr}))
        output.section_header = *section;
    return output;
}

void fail_linker_output(const std::string& what) {
    fail(status_file,
         diagnostic(std::string("linker output file `") + tmp_object_name + "' " + what + "\n"));
}

void fail_linker_output_corrupt() {
    fail_linker_output("is corrupt");
}

std::optional<SymbolTable> read_symbol_table(std::span<const uint8_t> file,
                                             const FileHeader& header) {
    std::optional<std::span<const SymbolEntry>> entries =
        records_at<SymbolEntry>(file, header.f_symptr, header.f_nsyms);
    if (!entries) return std::nullopt;
    uint64_t strings_at = header.f_symptr + uint64_t{header.f_nsyms} * symbol_entry_size;
    const ul32* strings_size = record_at<ul32>(file, strings_at);
    if (strings_size == nullptr || *strings_size < string_table_size_field) return std::nullopt;
    if (!fits(file.size(), strings_at, *strings_size)) return std::nullopt;
    SymbolTable table;
    table.entries = *entries;
    table.count = header.f_nsyms;
    table.strings = file.subspan(static_cast<size_t>(strings_at), *strings_size);
    return table;
}

std::optional<std::string_view> symbol_name(const SymbolTable& table, uint32_t index) {
    if (index >= table.entries.size()) return std::nullopt;
    return symbol_name(table.entries[index], table.strings);
}

std::optional<std::string_view> symbol_name(const SymbolEntry& entry,
                                            std::span<const uint8_t> strings) {
    if (entry.n_zeroes() != 0) {
        // Inline: up to 8 bytes, ended early by a zero byte.
        const uint8_t* name = entry.n_name.data();
        const void* end = std::memchr(name, 0, entry.n_name.size());
        size_t length = end != nullptr
                            ? static_cast<size_t>(static_cast<const uint8_t*>(end) - name)
                            : entry.n_name.size();
        return std::string_view(reinterpret_cast<const char*>(name), length);
    }
    uint32_t offset = entry.n_offset();
    // Offsets 1 to 3 point into the size field, whose bytes the tool treats as cleared.
    if (offset < string_table_size_field) return std::string_view();
    if (offset >= strings.size()) return std::nullopt;
    const uint8_t* begin = strings.data() + offset;
    const void* end = std::memchr(begin, 0, strings.size() - offset);
    if (end == nullptr) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(begin),
                            static_cast<size_t>(static_cast<const uint8_t*>(end) - begin));
}

std::span<const RelocationEntry> section_relocations(std::span<const uint8_t> file,
                                                     const SectionHeader& section,
                                                     uint32_t& count) {
    uint64_t reloc_at = section.s_relptr;
    count = section.s_nreloc;
    if (section.has_extended_relocations()) {
        // The first entry's r_vaddr holds the real count plus one, the entry itself.
        const RelocationEntry* first = record_at<RelocationEntry>(file, section.s_relptr);
        if (first == nullptr || first->r_vaddr == 0) fail_linker_output_corrupt();
        count = first->r_vaddr - 1;
        reloc_at += relocation_entry_size;
    }
    if (count == 0) return {};
    std::optional<std::span<const RelocationEntry>> relocations =
        records_at<RelocationEntry>(file, reloc_at, count);
    if (!relocations) fail_linker_output_corrupt();
    return *relocations;
}

LinkerOutput open_linker_output(bool debugging_kept) {
    LinkerOutput output = read_linker_output(true);
    if (output.file_header.f_nscns != 1 && !(debugging_kept && output.file_header.f_nscns > 1 &&
                                             only_debugging_sections_follow(output)))
        fail(status_file,
             std::string(tmp_object_name) + ": linker output file has more than one section\n");
    return output;
}

LinkerOutput reopen_linker_output() {
    return read_linker_output(false);
}

ObjectImage load_object_image(LinkerOutput output) {
    ObjectImage image;
    image.temporary = std::move(output.temporary);
    image.bytes = std::move(output.bytes);
    image.file_header = output.file_header;
    const FileHeader& fh = image.file_header;
    // Read-only from here on: a mutable access would copy a mapped file.
    const std::span<const uint8_t> all = std::as_const(image.bytes);

    if (!output.section_header) fail_linker_output_corrupt();
    image.section_header = *output.section_header;
    const SectionHeader& sh = image.section_header;

    // A section of uninitialised data only has no stored contents (s_scnptr 0): it is all zeros.
    bool contents_stored = sh.s_size == 0 || sh.s_scnptr != 0;
    if (contents_stored && !fits(all.size(), sh.s_scnptr, sh.s_size)) fail_linker_output_corrupt();

    uint32_t reloc_count = 0;
    const std::span<const RelocationEntry> relocations = section_relocations(all, sh, reloc_count);

    std::optional<SymbolTable> symbols = read_symbol_table(all, fh);
    if (!symbols) fail_linker_output_corrupt();
    image.symbols = *symbols;

    // Without stored contents the section is all zeros: a length, never a buffer.
    if (contents_stored) image.section_bytes = all.subspan(sh.s_scnptr, sh.s_size);
    image.reloc_count = reloc_count;
    image.relocations = relocations;
    return image;
}

}  // namespace plk
