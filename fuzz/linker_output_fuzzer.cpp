// A linker output from its first byte: start-up choice, loading, the fields brought to the
// module's shape, the symbol walk and both writers, for a few sets of options; and the shaping
// and the walk in two steps, cut into shares (the image copied in small pieces), against both in
// one step. Each execution takes one of these paths, picked by the input's size, so the bytes
// the readers see stay the corpus's own and every path gets its share of the executions.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "coff/object_image.hpp"
#include "fuzz_support.hpp"
#include "module/build_module.hpp"
#include "module/debug_companion.hpp"
#include "module/field_shape.hpp"
#include "module/module_layout.hpp"
#include "module/relocation_groups.hpp"
#include "module/symbol_records.hpp"
#include "module/symbol_walk.hpp"
#include "module/table_workers.hpp"
#include "startup/startup_choice.hpp"
#include "support/cleanup_registry.hpp"
#include "support/worker_threads.hpp"
#include "testlib/coff_builder.hpp"
#include "testlib/le_bytes.hpp"

namespace {

using namespace plk;

constexpr uint32_t unstored_limit = 1 << 20;

std::vector<ModuleSettings> option_sets() {
    std::vector<ModuleSettings> sets(4);
    // Everything allowed, verbose, filters, a dependency and a description.
    sets[0].allow_unresolved = true;
    sets[0].verbose = true;
    sets[0].export_prefixes = {"_", "f"};
    sets[0].exclude_prefixes = {"_x"};
    sets[0].dependency_modules = {"dep.plk", ""};
    sets[0].description = "fuzz";
    // The defaults: unresolved symbols are errors.
    // Legacy: one symbol.
    sets[2].legacy_mode = true;
    sets[2].export_prefixes = {"_main"};
    sets[3].legacy_mode = true;
    sets[3].allow_unresolved = true;
    return sets;
}

void build(const LinkerOutput& linked, const ModuleSettings& options) {
    // Inputs are small: the shares and the field shaping beside the walk run on this thread,
    // with the same results, instead of waking a helper for every input.
    const ThreadLimit threads({.threads = 1});
    // A device: the writers' bytes go nowhere and the file is never removed.
    OutputFile output("/dev/null", /*partial=*/false);
    write_module(load_object_image(linked), options, output);
}

// What a walk made, or how it ended.
struct Walked {
    std::optional<RunExit> exit;
    std::vector<uint8_t> header;
    std::vector<uint8_t> export_table;
    std::vector<uint8_t> unresolved_table;
    std::vector<uint8_t> relocation_list;
    uint32_t bss_start = 0;
    std::vector<uint8_t> image;  // the section as the module stores it
};

Walked walk(const ObjectImage& image, const ModuleSettings& options, bool in_shares) {
    Walked walked;
    // One share, or shares of the relocations and of the symbols. Inputs are small: the shares
    // and the image write are done on this thread, with the same results, instead of handing
    // them to helpers for every input.
    const ThreadLimit threads({.threads = 1, .pass_shares = in_shares ? 3u : 1u});
    try {
        const SymbolRecords records(image);
        const FieldShape shape = shape_fields(image, records);
        // In shares, the image is also copied in pieces that cut fields anywhere.
        const size_t size = image.section_bytes.size();
        const size_t piece = !in_shares ? size : size <= 65536 ? 61 : 4093;
        walked.image.resize(size);
        for (size_t at = 0; at < size; at += piece)
            copy_shaped(image.section_bytes, shape, at,
                        std::span(walked.image).subspan(at, std::min(piece, size - at)));
        SymbolWalk symbols = walk_defined_symbols(image, records, options);
        RelocationGroups groups(image, records);
        take_undefined_symbols(symbols, image, groups, options);
        ModuleTables tables = finish_walk(std::move(symbols), groups, options);
        append_record(walked.header, lay_out_module(image, tables, options).header);
        walked.relocation_list.assign(tables.relocation_list.begin(), tables.relocation_list.end());
        walked.export_table = std::move(tables.export_table);
        walked.unresolved_table = std::move(tables.unresolved_table);
        walked.bss_start = tables.bss_start;
    } catch (const RunExit& exit) {
        walked.exit = exit;
    }
    return walked;
}

// The walk in one share and in several must agree on everything, the first failure included.
void compare_walks(const LinkerOutput& linked) {
    ModuleSettings options;
    options.allow_unresolved = true;
    options.exclude_prefixes = {"_x"};
    std::optional<ObjectImage> image;
    fuzz::run_quietly([&] { image = load_object_image(linked); });
    if (!image) return;
    Walked one = walk(*image, options, false);
    Walked two = walk(*image, options, true);
    bool same = one.exit.has_value() == two.exit.has_value();
    if (same && one.exit)
        same = one.exit->status == two.exit->status && one.exit->message == two.exit->message;
    if (same && !one.exit)
        same = one.header == two.header && one.export_table == two.export_table &&
               one.unresolved_table == two.unresolved_table &&
               one.relocation_list == two.relocation_list && one.bss_start == two.bss_start &&
               one.image == two.image;
    if (!same) __builtin_trap();
}

// The debug companion of -g: its debugging sections, symbols and frame table, whatever the output
// holds.
void make_companion(const LinkerOutput& linked) {
    fuzz::run_quietly([&] {
        const ObjectImage image = load_object_image(linked);
        const SymbolRecords records(image);
        const FieldShape shape = shape_fields(image, records);
        (void)debug_companion(image, records, shape);
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<ModuleSettings> sets = option_sets();
    std::vector<uint8_t> bytes(data, data + size);
    const FileHeader* header = record_at<FileHeader>(bytes, 0);
    if (!header) return 0;
    // Unstored contents (s_scnptr 0) cost no memory, but a legacy module writes them as zeros:
    // a 4 GB .bss is a valid request that only costs time, so inputs keep it small.
    const size_t section = test::coff::file_header_size + size_t{header->f_opthdr};
    if (section + test::coff::section_header_size <= size &&
        test::get_u32(data + section + test::coff::s_scnptr_at) == 0 &&
        test::get_u32(data + section + test::coff::s_size_at) > unstored_limit)
        return 0;
    const FileHeader file_header = *header;
    LinkerOutput linked = linker_output(std::move(bytes), file_header);
    // The option sets, the comparison of walks, the companion and the start-up choice.
    const size_t path = size % (sets.size() + 3);
    if (path < sets.size()) {
        fuzz::run_quietly([&] { build(linked, sets[path]); });
    } else if (path == sets.size()) {
        compare_walks(linked);
    } else if (path == sets.size() + 1) {
        make_companion(linked);
    } else {
        for (plk::FrameCheck frames : {plk::FrameCheck::fails, plk::FrameCheck::passes})
            fuzz::run_quietly(
                [&] { choose_startup_variants(linked, [frames] { return frames; }); });
    }
    reset_cleanup_state();
    return 0;
}
