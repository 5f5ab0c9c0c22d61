#include "module/build_module.hpp"

#include <sys/stat.h>

#include <utility>

#include "coff/byte_order.hpp"
#include "coff/startup_selection.hpp"
#include "driver/failure.hpp"
#include "driver/temp_files.hpp"

namespace plk {
namespace {

// The values the header holds before the symbol walk fills in its counters.
ExtendedModuleHeader start_header(const ObjectImage& image, const BuildOptions& options) {
    ExtendedModuleHeader header;
    header.reloc_count = image.reloc_count;
    header.dependency_count = static_cast<uint32_t>(options.dependency_modules.size());
    header.section_size = image.section_header.s_size;
    return header;
}

// Whether `path` names the file plk_tmp.o is (under its own name or another).
bool is_linker_output_file(const std::string& path) {
    struct stat target {};
    struct stat linked {};
    return ::stat(path.c_str(), &target) == 0 && ::stat(tmp_object_name, &linked) == 0 &&
           target.st_dev == linked.st_dev && target.st_ino == linked.st_ino;
}

// The layout fields of an extended module's header, from the tables' sizes. They are computed
// in 64 bits: a layout beyond the format's 32-bit fields (a section that declares gigabytes of
// contents, say) ends the run as a corrupt linker output before any byte is written.
void lay_out_extended(ExtendedModuleHeader& header, const ModuleTables& tables,
                      const BuildOptions& options) {
    const uint64_t export_size = tables.export_table.size();
    uint64_t dependency_size = 0;
    for (const std::string& name : options.dependency_modules) dependency_size += name.size() + 1;
    const uint64_t unresolved_size = tables.unresolved_table.size();
    const uint64_t section_offset = section_offset_for(export_size);
    const uint64_t dependency_offset = section_offset + tables.bss_start;
    const uint64_t unresolved_offset = dependency_offset + dependency_size;
    const uint64_t reloc_offset = unresolved_offset + unresolved_size;
    // Every other field is a part of this one.
    if (reloc_offset > UINT32_MAX) fail_linker_output_corrupt(options.program_name);
    header.section_file_size = tables.bss_start;
    header.export_table_size = static_cast<uint32_t>(export_size);
    header.unresolved_table_size = static_cast<uint32_t>(unresolved_size);
    header.dependency_table_size = static_cast<uint32_t>(dependency_size);
    header.section_offset = static_cast<uint32_t>(section_offset);
    header.dependency_table_offset = static_cast<uint32_t>(dependency_offset);
    header.unresolved_table_offset = static_cast<uint32_t>(unresolved_offset);
    header.reloc_table_offset = static_cast<uint32_t>(reloc_offset);
}

// The part of the section's first `length` bytes that is stored; the rest is zeros.
std::span<const uint8_t> stored_part(const ObjectImage& image, uint32_t length) {
    return image.section_bytes.first(std::min<size_t>(length, image.section_bytes.size()));
}

// The section's first `length` bytes as the module stores them: the stored ones with the
// shape's fields, then zeros where none are stored.
void write_section_image(const ObjectImage& image, const FieldShape& shape, uint32_t length,
                         OutputFile& output) {
    std::span<const uint8_t> stored = stored_part(image, length);
    read_in(image.bytes, stored);
    write_shaped(output, stored, shape);
    output.write_zeros(length - stored.size());
}

// The module's exact size in bytes, known before its first byte is written.
uint64_t module_size(ExtendedModuleHeader& header, const ObjectImage& image,
                     const ModuleTables& tables, const BuildOptions& options) {
    uint64_t size = 0;
    if (options.legacy_mode) {
        size = legacy_header_size + uint64_t{image.section_header.s_size};
    } else {
        lay_out_extended(header, tables, options);
        size = header.reloc_table_offset;
    }
    size += uint64_t{header.reloc_count} * 4;
    if (options.description) size += options.description->size() + 1;
    return size;
}

}  // namespace

namespace {

// The header, the export table and the padding up to the section image.
void write_front(const ExtendedModuleHeader& header, const ModuleTables& tables,
                 OutputFile& output) {
    std::vector<uint8_t> bytes;
    bytes.reserve(extended_header_size);
    write_extended_header(bytes, header);
    output.write(bytes);
    output.write(tables.export_table);
    output.write_zeros(header.section_offset - extended_header_size - header.export_table_size);
}

// The tables behind the section image: the dependency names, then the unresolved table.
void write_tables_behind_image(const ModuleTables& tables, const BuildOptions& options,
                               OutputFile& output) {
    for (const std::string& name : options.dependency_modules) {
        output.write(name);
        output.write_zeros(1);
    }
    output.write(tables.unresolved_table);
}

// The relocation list, then the description with its zero byte.
void write_end(const std::vector<uint8_t>& relocation_list, const BuildOptions& options,
               OutputFile& output) {
    output.write(relocation_list);
    if (options.description) {
        output.write(*options.description);
        output.write_zeros(1);
    }
}

}  // namespace

void write_extended_module(ExtendedModuleHeader& header, const ObjectImage& image,
                           const FieldShape& shape, const ModuleTables& tables,
                           const BuildOptions& options, OutputFile& output) {
    lay_out_extended(header, tables, options);
    write_front(header, tables, output);
    // Only the initialised part of the section is stored; the rest is a size in the header.
    write_section_image(image, shape, tables.bss_start, output);
    write_tables_behind_image(tables, options, output);
}

void write_legacy_module(ExtendedModuleHeader& header, const ObjectImage& image,
                         const FieldShape& shape, const ModuleTables& tables,
                         const BuildOptions& options, OutputFile& output) {
    if (header.export_count != 1) {
        std::string symbol = options.export_prefixes.empty() ? "" : options.export_prefixes.front();
        output.abandon();
        fail(status_fatal, diagnostic(options.program_name, "symbol `" + symbol + "' not found\n"));
    }
    LegacyModuleHeader legacy;
    legacy.symbol_offset = load_u32(tables.export_table.data());
    legacy.element_size = image.section_header.s_size;
    legacy.reloc_count = header.reloc_count;
    std::vector<uint8_t> bytes;
    bytes.reserve(legacy_header_size);
    write_legacy_header(bytes, legacy);
    output.write(bytes);
    // A legacy module stores its uninitialised data as zeros, whatever the linker output holds.
    write_section_image(image, shape, tables.bss_start, output);
    output.write_zeros(image.section_header.s_size - tables.bss_start);
}

void write_extended_module_around_image(ExtendedModuleHeader& header,
                                        const std::vector<uint8_t>& relocation_list,
                                        uint64_t stored_end, const ModuleTables& tables,
                                        const BuildOptions& options, OutputFile& output) {
    lay_out_extended(header, tables, options);
    // Behind the stored bytes on the other thread: zeros where the section stores none.
    output.seek(stored_end);
    output.write_zeros(header.dependency_table_offset - stored_end);
    write_tables_behind_image(tables, options, output);
    write_end(relocation_list, options, output);
    output.seek(0);
    write_front(header, tables, output);
}

void write_module(const ObjectImage& image, const BuildOptions& options, OutputFile& output) {
    // Before the walk: a relocation the module cannot express ends the run before any message
    // of the walk.
    const FieldShape shape = shape_fields(image, options.program_name);
    // Whatever ends the build, the image write is over before the image's bytes (and the
    // shape's words) can go.
    const BackgroundWriteGuard guard(output);
    ExtendedModuleHeader header = start_header(image, options);
    // The section image is the module's largest part and its place is known once the
    // defined symbols are: when nothing can be printed meanwhile (so no message changes
    // its order), it is written on a thread of its own while the references are grouped.
    uint64_t image_end = 0;
    DefinedSymbolsDone write_image;
    if (walk_prints_nothing(options) && output.positional()) {
        write_image = [&](const ModuleTables& defined) {
            const uint64_t offset = section_offset_for(defined.export_table.size());
            // The tables behind the image can only make the layout larger.
            if (offset + defined.bss_start > UINT32_MAX)
                fail_linker_output_corrupt(options.program_name);
            const std::span<const uint8_t> stored = stored_part(image, defined.bss_start);
            image_end = offset + stored.size();
            output.reserve(image_end);
            read_in(image.bytes, stored);
            start_shaped_background_write(output, offset, stored, shape);
        };
    }
    ModuleTables tables = classify_symbols(image, options, header, output, write_image);
    // Verbose lines that could not be written fail the build before the module is complete.
    if (options.verbose) flush_standard_output(options.program_name);
    // Made once: its size is the header's count, its bytes go out after the tables.
    std::vector<uint8_t> relocation_list = take_relocation_list(image, tables);
    header.reloc_count = static_cast<uint32_t>(relocation_list.size() / 4);
    output.reserve(module_size(header, image, tables, options), image_end);
    if (write_image) {
        write_extended_module_around_image(header, relocation_list, image_end, tables, options,
                                           output);
        output.close();
        return;
    }
    if (options.legacy_mode)
        write_legacy_module(header, image, shape, tables, options, output);
    else
        write_extended_module(header, image, shape, tables, options, output);
    write_end(relocation_list, options, output);
    output.close();
}

void build_module(const BuildOptions& options, LinkerCommand& command) {
    LinkerOutput linked = open_linker_output(options.program_name);
    if (!options.legacy_mode) select_startup_variants(linked, command, options.program_name);
    // The linker output is mapped: creating the module over that same file would cut it under
    // the reader, so it is read into memory first.
    if (linked.bytes.mapped() && is_linker_output_file(options.output_path.value_or("")))
        linked.bytes = ByteBuffer(std::vector<uint8_t>(linked.bytes));
    OutputFile output(options.program_name, options.output_path.value_or(""), /*partial=*/true);
    try {
        ObjectImage image = load_object_image(std::move(linked), options.program_name);
        write_module(image, options, output);
    } catch (...) {
        // No half-written or stale module is left behind, whatever failed (memory, too).
        output.abandon();
        throw;
    }
}

}  // namespace plk
