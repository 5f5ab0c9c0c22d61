#include "module/build_module.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "module/debug_companion.hpp"
#include "module/module_layout.hpp"
#include "module/module_writer.hpp"
#include "module/symbol_records.hpp"
#include "module/symbol_walk.hpp"
#include "module/table_workers.hpp"
#include "startup/startup_link.hpp"
#include "support/cleanup_registry.hpp"
#include "support/failure.hpp"
#include "support/output_target.hpp"
#include "support/process_end.hpp"
#include "support/stage_times.hpp"
#include "support/worker_threads.hpp"

namespace plk {
namespace {

// Whether `path` names the file plk_tmp.o is (under its own name or another).
bool is_linker_output_file(const std::string& path) {
    struct stat target {};
    struct stat linked {};
    return ::stat(path.c_str(), &target) == 0 && ::stat(tmp_object_name, &linked) == 0 &&
           target.st_dev == linked.st_dev && target.st_ino == linked.st_ino;
}

// The section image is the module's largest part and its place is known once the defined
// symbols are: it goes out on a thread of its own while the references are grouped when the
// walk can print nothing meanwhile but the warnings of absolute symbols (an extended module,
// unresolved symbols allowed, not verbose: no message changes its order) and the output takes
// writes at offsets.
bool image_write_overlaps(const ModuleSettings& options, const OutputFile& output) {
    return !options.legacy_mode && options.allow_unresolved && !options.verbose &&
           output.positional();
}

}  // namespace

void write_module(const ObjectImage& image, const ModuleSettings& options, OutputFile& output,
                  OutputFile* companion) {
    SymbolRecords records(image);
    stage_done("records");
    // The fields are shaped beside the walk's first step, which does not need them; the shape is
    // taken as soon as that step is over, so a relocation the module cannot express ends the
    // run before any message of the walk.
    FieldShaping shaping(image, records);
    // Whatever ends the build, the image write is over before the image's bytes (and the
    // shape's patches) can go.
    const BackgroundWriteGuard guard(output);
    SymbolWalk walk = walk_defined_symbols(image, records, options);
    stage_done("defined symbols");
    const FieldShape& shape = shaping.finish();
    stage_done("field shape (wait)");
    const bool overlapped = image_write_overlaps(options, output) && !walk.corrupt;
    const uint64_t image_end = overlapped
                                   ? start_image_write(output, image, walk.tables, shape,
                                                       /*give_back_pages=*/companion == nullptr)
                                   : 0;
    RelocationGroups groups(image, records);
    stage_done("relocation groups");
    take_undefined_symbols(walk, image, groups, options);
    ModuleTables tables = finish_walk(std::move(walk), groups, options);
    stage_done("undefined symbols");
    const ModuleLayout layout = lay_out_module(image, tables, options);
    std::vector<ModulePiece> pieces = module_pieces(layout, image, tables, options);
    // Every check is over: a module written in place is opened (and emptied) only now.
    output.begin_writing(layout.size);
    output.reserve(layout.size, image_end);
    if (overlapped)
        write_pieces_around_image(output, pieces, layout.section_offset);
    else
        write_pieces(output, pieces, image, shape);
    if (companion != nullptr) {
        companion->begin_writing();
        companion->write(debug_companion(image, records, shape));
        companion->close();
        // In place, it still goes when the module cannot follow it there.
        register_partial_output(companion->path(), companion->positional(), std::string(),
                                PartialOutput::companion);
        stage_done("debug companion written");
    }
    output.close();
    if (companion != nullptr) release_partial_output(PartialOutput::companion);
    stage_done("module written");
    leave_to_exit(std::move(records), std::move(groups), std::move(tables), std::move(pieces));
}

void build_module(const ModuleSettings& options, const std::vector<std::string>& linker_words,
                  const StartupPrediction& carried) {
    LinkerOutput linked = open_linker_output(options.debug_companion && !options.legacy_mode);
    stage_done("linker output opened");
    if (!options.legacy_mode) select_startup_variants(linked, linker_words, carried);
    stage_done("start-up choice");
    write_module_file(std::move(linked), options);
}

void write_module_file(LinkerOutput linked, const ModuleSettings& options) {
    // The linker output is mapped: creating the module over that same file would cut it under
    // the reader, so it is read into memory first.
    if (linked.bytes.mapped() && is_linker_output_file(options.output_path.value_or(""))) {
        linked.bytes = linked.bytes.owned_copy();
        linked.temporary.reset();
    }
    ThreadUse use = ThreadLimit::current();
    if (!threads_pay_for(linked.bytes.size())) use.threads = 1;
    const ThreadLimit threads(use);
    OutputFile output(options.output_path.value_or(""), /*partial=*/true);
    std::optional<OutputFile> companion;
    try {
        if (options.debug_companion && !options.legacy_mode) {
            // A module sent to a device or a pipe has no folder to put its companion in.
            if (find_output_target(output.path()).direct) {
                const std::string warning =
                    diagnostic("warning: `" + output.path() + "' is no file: no debug companion\n");
                std::fputs(warning.c_str(), stderr);
            } else {
                companion.emplace(debug_companion_path(output.path()), /*partial=*/true,
                                  PartialOutput::companion);
            }
        }
        ObjectImage image = load_object_image(std::move(linked));
        stage_done("loaded");
        write_module(image, options, output, companion ? &*companion : nullptr);
        leave_to_exit(std::move(image));
    } catch (...) {
        // No half-written or stale module is left behind, whatever failed (memory, too), nor a
        // companion that describes no module.
        if (companion) companion->abandon();
        output.abandon();
        throw;
    }
}

}  // namespace plk
