// ruz3iva: builds, lists and imports dynamically loadable modules.
#include <string>
#include <vector>

#include "driver/folder_lock.hpp"
#include "driver/linker_command.hpp"
#include "driver/options.hpp"
#include "driver/output_checks.hpp"
#include "driver/program_main.hpp"
#include "driver/response_files.hpp"
#include "driver/tool_settings.hpp"
#include "driver/version.hpp"
#include "module/build_module.hpp"
#include "startup/startup_link.hpp"
#include "startup/startup_prediction.hpp"
#include "support/failure.hpp"
#include "support/process_end.hpp"
#include "support/stage_times.hpp"
#include "tools/import_library.hpp"
#include "tools/list_modules.hpp"

namespace {

int run(const std::vector<std::string>& words) {
    using namespace plk;
    // Response files are read before any option, so options inside them act as given directly.
    std::vector<std::string> response_files;
    std::vector<std::string> argv = expand_response_files(words, &response_files);
    // Needs no settings, like the version option of the tools beside it.
    if (asks_for_version(argv)) show_version("ruz3iva");
    // The library directory is checked before any other argument, so even "-h" needs it.
    ToolSettings settings = read_tool_settings();
    LinkerCommand command = start_linker_command(settings);
    BuildOptions options = parse_command_line(argv, command);
    if (options.show_dependencies || options.show_exports || options.show_unresolved) {
        list_modules(options);
        flush_standard_output();
        return status_ok;
    }
    validate_options(options);
    refuse_lost_outputs(options, command, settings, response_files);
    stage_done("before the first step: command line");
    // The start-up and shutdown objects an extended module will need, so that its first link
    // carries them.
    StartupPrediction prediction;
    if (options.object_count > 0 && !options.legacy_mode)
        prediction = predict_startup_choice(command.entries);
    stage_done("start-up prediction");
    if (options.verbose) {
        echo_linker_command(command, prediction);
        flush_standard_output();
    }
    lock_current_folder();
    if (options.object_count > 0) {
        const StartupPrediction carried = run_first_link(command.entries, prediction);
        // An import library is made from the module once it is written, with memory of its own.
        if (!options.import_library_path) run_ends_with_this_step();
        build_module(options, command.entries, carried);
    }
    if (options.import_library_path) make_import_library(import_request(options, settings));
    flush_standard_output();
    return status_ok;
}

}  // namespace

int main(int argc, char** argv) {
    return plk::program_main(argc, argv, "ruz3iva", run);
}
