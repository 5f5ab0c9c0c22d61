#include "module/startup_link.hpp"

#include <unistd.h>

#include <map>

#include "coff/flavour.hpp"
#include "support/failure.hpp"
#include "support/run_tool.hpp"
#include "support/temp_files.hpp"

namespace plk {
namespace {

// Writes one start-up or shutdown object whole, as a new file of its own. On failure nothing of
// it is left behind.
bool write_object_file(const char* path, std::span<const uint8_t> bytes) {
    int fd = create_temporary(path);
    if (fd < 0) return false;
    bool ok = write_fully(fd, bytes.data(), bytes.size());
    if (::close(fd) != 0) ok = false;
    if (!ok) ::unlink(path);
    return ok;
}

// An object a choice adds, by its file name and its variant of the table it comes from.
struct Added {
    const char* name;
    StartupVariant variant;
    const std::span<const uint8_t>* table;
};

// The objects `choice` adds, in their order on the linker's command line.
std::vector<Added> added_objects(const StartupChoice& choice) {
    std::vector<Added> added;
    for (const Added& object :
         {Added{tmp_init_object_name, choice.init_variant, init_object_table},
          Added{tmp_fini_object_name, choice.fini_variant, fini_object_table}})
        if (object.variant >= 1 && object.variant <= 5) added.push_back(object);
    return added;
}

}  // namespace

std::vector<const char*> startup_object_names(const StartupChoice& choice) {
    std::vector<const char*> names;
    for (const Added& object : added_objects(choice)) names.push_back(object.name);
    return names;
}

StartupObjects write_startup_objects(const StartupChoice& choice, bool pe) {
    StartupObjects objects;
    for (const Added& object : added_objects(choice)) {
        note_own_temporary(object.name);
        const std::span<const uint8_t> classic = object.table[object.variant];
        const std::vector<uint8_t> bytes =
            pe ? pe_startup_object(classic) : std::vector<uint8_t>(classic.begin(), classic.end());
        if (!write_object_file(object.name, bytes)) {
            // No link runs with an incomplete object, nor with half of the pair. The name that
            // failed is no longer the run's own either.
            forget_own_temporary(object.name);
            remove_startup_objects(objects);
            objects.names.clear();
            objects.failed = object.name;
            return objects;
        }
        objects.names.push_back(object.name);
    }
    return objects;
}

void remove_startup_objects(const StartupObjects& objects) {
    for (const char* name : objects.names) {
        ::unlink(name);
        forget_own_temporary(name);
    }
}

void relink_with_startup_objects(LinkerOutput& output, const StartupChoice& choice,
                                 std::vector<std::string> linker_words) {
    // The objects follow the conventions of the linker that links them.
    const StartupObjects objects =
        write_startup_objects(choice, linker_output_flavour(output) == LinkerFlavour::pe);
    if (objects.failed) fail_cannot_write(objects.failed);
    linker_words.insert(linker_words.end(), objects.names.begin(), objects.names.end());
    // Not echoed, even with -V. The objects go right after the link, whatever its result.
    clear_temporary_name(tmp_object_name);
    ToolStatus status = run_tool(linker_words);
    remove_startup_objects(objects);
    exit_on_tool_failure(status, "ld");
    output = reopen_linker_output();
}

void select_startup_variants(LinkerOutput& output, const std::vector<std::string>& linker_words,
                             const StartupPrediction* linked) {
    const std::map<std::string, int> none;
    const StartupChoice choice =
        choose_startup_variants(output, linker_words, linked ? linked->frame_outcomes : none);
    const bool pe = linker_output_flavour(output) == LinkerFlavour::pe;
    const bool carried = linked != nullptr && linked->wants_objects();
    // The first link carried the right objects: it was the second link.
    if (carried && choice == linked->choice && pe == linked->pe) return;
    // It carried none, and none is needed.
    if (!carried && choice.init_variant == 0 && choice.fini_variant == 0) return;
    // Otherwise the link goes again, with the right objects or without any, as it would have
    // gone without a prediction.
    relink_with_startup_objects(output, choice, linker_words);
}

}  // namespace plk
