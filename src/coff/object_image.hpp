// The linker output plk_tmp.o in memory, and symbol tables of COFF objects.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "coff/coff_records.hpp"
#include "support/file_bytes.hpp"
#include "support/temporary_file.hpp"

namespace plk {

// A symbol table and its string table, viewed inside an object's bytes.
struct SymbolTable {
    std::span<const SymbolEntry> entries;  // count entries, auxiliary entries in place
    uint32_t count = 0;                    // f_nsyms
    std::span<const uint8_t> strings;      // the whole string table, its size field included

    // The symbols in table order, auxiliary entries stepped over.
    SymbolRange symbols() const { return SymbolRange(entries); }
};

// Nothing when the symbol table, the string table's size field or the string table does not lie
// whole inside `file`, or the string table's size is below 4.
std::optional<SymbolTable> read_symbol_table(std::span<const uint8_t> file,
                                             const FileHeader& header);

// The entry's name: inline (up to 8 bytes, cut at the first zero byte) or from the string table.
// An n_offset below 4 gives the empty name. Nothing when the offset lies outside the string table
// or the name has no terminator inside it.
std::optional<std::string_view> symbol_name(const SymbolTable& table, uint32_t index);

// The same for `entry`; the name itself is checked against `strings` (a string table, its size
// field included).
std::optional<std::string_view> symbol_name(const SymbolEntry& entry,
                                            std::span<const uint8_t> strings);

// Whether symbol_name gives `entry` a name that is not empty, without reading the whole name; a
// name outside the string table counts as none.
inline bool has_name(const SymbolEntry& entry, std::span<const uint8_t> strings) {
    if (entry.n_zeroes() != 0) return entry.n_name[0] != 0;
    const uint32_t offset = entry.n_offset();
    return offset >= string_table_size_field && offset < strings.size() && strings[offset] != 0;
}

// The linker output as read after a link: all its bytes and its file header.
struct LinkerOutput {
    ByteBuffer bytes;  // mapped read-only when it is a regular file
    FileHeader file_header;
    // Its one section's header, when it lies inside the file (the loading finds it corrupt
    // otherwise).
    std::optional<SectionHeader> section_header;
    // For a mapped plk_tmp.o, the run's temporary: the open file, read at offsets where that is
    // cheaper than the mapping, and its pages given back once the module has no more use for them.
    std::shared_ptr<TemporaryFile> temporary = nullptr;
};

// The linker output held in `bytes`, whose file header is `header`, with its section header
// located.
LinkerOutput linker_output(ByteBuffer bytes, const FileHeader& header,
                           std::shared_ptr<TemporaryFile> temporary = nullptr);

// Reads plk_tmp.o (a regular file mapped, anything else as far as its headers reach), arms the
// exit-time cleanup, requires exactly one section (with `debugging_kept`, -g, debugging sections
// may follow it). Each failure ends the run with status_file: a file that cannot be opened, one of
// more than one section, and one shorter than its header (`fail_linker_output_corrupt`).
LinkerOutput open_linker_output(bool debugging_kept = false);

// After the second link: reads plk_tmp.o again; no section-count test, no second arming.
LinkerOutput reopen_linker_output();

// The loaded linker output. Spans point into `bytes`, which the image owns; nothing writes into
// them.
struct ObjectImage {
    // Before the bytes: the pages being given back are waited for after the mapping has gone
    // (copies share it, as they share the mapping).
    std::shared_ptr<TemporaryFile> temporary;
    ByteBuffer bytes;
    FileHeader file_header;
    SectionHeader section_header;
    // The stored contents, s_size bytes; none for a section without stored contents (s_scnptr
    // 0), whose s_size bytes are all zeros.
    std::span<const uint8_t> section_bytes;
    SymbolTable symbols;
    std::span<const RelocationEntry> relocations;  // the overflow entry skipped
    uint32_t reloc_count = 0;                      // the true number of relocation entries
};

// The relocations of `section` inside `file` and their true `count` (the overflow entry skipped);
// outside the file: the corrupt linker output's failure.
std::span<const RelocationEntry> section_relocations(std::span<const uint8_t> file,
                                                     const SectionHeader& section, uint32_t& count);

// Checks every table against the file; anything outside it (or a string table below 4 bytes):
// `fail_linker_output_corrupt`.
ObjectImage load_object_image(LinkerOutput output);

// Ends the run with status_file and `what` said of the linker output: every complaint about what
// the linker wrote.
[[noreturn]] void fail_linker_output(const std::string& what);

// The same with "is corrupt".
[[noreturn]] void fail_linker_output_corrupt();

}  // namespace plk
