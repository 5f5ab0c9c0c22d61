#include "startup/startup_link.hpp"

#include <unistd.h>

#include "coff/flavour.hpp"
#include "startup/startup_objects.hpp"
#include "support/cleanup_registry.hpp"
#include "support/failure.hpp"
#include "support/run_tool.hpp"
#include "support/stage_times.hpp"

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
        if (object.variant != StartupVariant::none) added.push_back(object);
    return added;
}

// The start-up and shutdown objects written for a link: their names in order, each noted as the
// run's own; or, when one could not be written, none left and the name that failed.
struct WrittenObjects {
    std::vector<const char*> names;
    const char* failed = nullptr;
};

void remove_startup_objects(const WrittenObjects& objects) {
    for (const char* name : objects.names) {
        ::unlink(name);
        forget_own_temporary(name);
    }
}

WrittenObjects write_startup_objects(const StartupChoice& choice, bool pe) {
    WrittenObjects objects;
    for (const Added& object : added_objects(choice)) {
        note_own_temporary(object.name);
        const std::span<const uint8_t> classic = object.table[variant_index(object.variant)];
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

}  // namespace

std::vector<const char*> startup_object_names(const StartupChoice& choice) {
    std::vector<const char*> names;
    for (const Added& object : added_objects(choice)) names.push_back(object.name);
    return names;
}

bool link_with_startup_objects(LinkRound round, std::vector<std::string> linker_words,
                               const StartupChoice& choice, bool pe) {
    clear_temporary_name(tmp_object_name);
    if (round == LinkRound::first) note_own_temporary(tmp_object_name);
    const WrittenObjects objects = write_startup_objects(choice, pe);
    if (objects.failed && round == LinkRound::again) fail_cannot_write(objects.failed);
    linker_words.insert(linker_words.end(), objects.names.begin(), objects.names.end());
    const ToolStatus status = run_tool(linker_words);
    remove_startup_objects(objects);
    // A failed first link leaves plk_tmp.o as the linker did.
    if (round == LinkRound::first && !status.succeeded()) forget_own_temporary(tmp_object_name);
    exit_on_tool_failure(status, "ld");
    return !objects.names.empty();
}

StartupPrediction run_first_link(const std::vector<std::string>& linker_words,
                                 const StartupPrediction& prediction) {
    const bool carried =
        link_with_startup_objects(LinkRound::first, linker_words, prediction.choice, prediction.pe);
    stage_done("first link");
    return carried ? prediction : StartupPrediction{};
}

void select_startup_variants(LinkerOutput& output, const std::vector<std::string>& linker_words,
                             const StartupPrediction& carried) {
    const StartupChoice choice =
        choose_startup_variants(output, linker_words, carried.frame_outcomes);
    // The objects follow the conventions of the linker that links them.
    const bool pe = linker_output_flavour(output) == LinkerFlavour::pe;
    // The first link carried the right objects: it was the second link.
    if (carried.wants_objects() && choice == carried.choice && pe == carried.pe) return;
    // It carried none, and none is needed.
    if (!carried.wants_objects() && !choice.wants_objects()) return;
    // Otherwise the link goes again, with the right objects or without any, as it would have
    // gone without a prediction.
    link_with_startup_objects(LinkRound::again, linker_words, choice, pe);
    output = reopen_linker_output();
}

}  // namespace plk
