#include "module/build_module.hpp"

#include <sys/stat.h>

#include <utility>

#include "module/module_layout.hpp"
#include "module/module_writer.hpp"
#include "module/startup_link.hpp"
#include "support/byte_order.hpp"
#include "support/failure.hpp"
#include "support/temp_files.hpp"

namespace plk {
namespace {

// The values the header holds before the symbol walk fills in its counters.
ExtendedModuleHeader start_header(const ObjectImage& image, const ModuleSettings& options) {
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

// The part of the section's first `length` bytes that is stored; the rest is zeros.
std::span<const uint8_t> stored_part(const ObjectImage& image, uint32_t length) {
    return image.section_bytes.first(std::min<size_t>(length, image.section_bytes.size()));
}

}  // namespace

void write_module(const ObjectImage& image, const ModuleSettings& options, OutputFile& output) {
    // The fields are shaped beside the walk's first step, which does not need them. The walk
    // takes the shape as soon as that step is over, so a relocation the module cannot express
    // ends the run before any message of the walk.
    FieldShaping shaping(image);
    const DefinedStepOver take_shape = [&] { shaping.finish(); };
    // Whatever ends the build, the image write is over before the image's bytes (and the
    // shape's patches) can go.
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
            if (offset + defined.bss_start > UINT32_MAX) fail_linker_output_corrupt();
            const std::span<const uint8_t> stored = stored_part(image, defined.bss_start);
            image_end = offset + stored.size();
            output.reserve(image_end);
            const FieldShape& shape = shaping.finish();
            // A shaped image is copied out piece by piece, read from the file itself; the
            // bytes as they are go out from the mapping, its pages read in at once.
            ShapedSource source;
            if (image.temporary && !shape.patches.empty())
                source = [&image](uint64_t at, std::span<uint8_t> piece) {
                    return image.temporary->read_at(image.section_header.s_scnptr + at, piece);
                };
            else
                read_in(image.bytes, stored);
            // Written, the image's pages of plk_tmp.o are of no more use: they go back beside
            // the rest of the build instead of when the file is removed at the end.
            OutputFile::Written written;
            if (image.temporary)
                written = [&image, stored] {
                    image.temporary->give_back(image.section_header.s_scnptr, stored.size());
                };
            start_shaped_background_write(output, offset, stored, shape, std::move(written),
                                          std::move(source));
        };
    }
    ModuleTables tables = classify_symbols(image, options, header, write_image, take_shape);
    // Verbose lines that could not be written fail the build before the module is complete.
    if (options.verbose) flush_standard_output();
    // Made once: its size is the header's count, its bytes go out after the tables.
    std::vector<uint8_t> relocation_list = take_relocation_list(image, tables);
    header.reloc_count = static_cast<uint32_t>(relocation_list.size() / 4);
    if (options.legacy_mode && header.export_count != 1) {
        std::string symbol = options.export_prefixes.empty() ? "" : options.export_prefixes.front();
        output.abandon();
        fail(status_fatal, diagnostic("symbol `" + symbol + "' not found\n"));
    }
    const ModuleLayout layout = lay_out_module(header, image, tables, options);
    const std::vector<ModulePiece> pieces =
        module_pieces(layout, image, tables, relocation_list, options);
    // Every check is over: a module written in place is opened (and emptied) only now.
    output.begin_writing(layout.size);
    output.reserve(layout.size, image_end);
    if (write_image)
        write_pieces_around_image(output, pieces, layout.section_offset);
    else
        write_pieces(output, pieces, image, shaping.finish());
    output.close();
}

void build_module(const ModuleSettings& options, const std::vector<std::string>& linker_words) {
    LinkerOutput linked = open_linker_output();
    if (!options.legacy_mode) select_startup_variants(linked, linker_words);
    write_module_file(std::move(linked), options);
}

void write_module_file(LinkerOutput linked, const ModuleSettings& options) {
    // The linker output is mapped: creating the module over that same file would cut it under
    // the reader, so it is read into memory first.
    if (linked.bytes.mapped() && is_linker_output_file(options.output_path.value_or(""))) {
        linked.bytes = ByteBuffer(std::vector<uint8_t>(linked.bytes));
        linked.temporary.reset();
    }
    OutputFile output(options.output_path.value_or(""), /*partial=*/true);
    try {
        ObjectImage image = load_object_image(std::move(linked));
        write_module(image, options, output);
    } catch (...) {
        // No half-written or stale module is left behind, whatever failed (memory, too).
        output.abandon();
        throw;
    }
}

}  // namespace plk
