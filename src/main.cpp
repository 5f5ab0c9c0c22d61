// ruz3iva: builds, lists and imports dynamically loadable modules.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "driver/failure.hpp"
#include "driver/folder_lock.hpp"
#include "driver/linker_command.hpp"
#include "driver/options.hpp"
#include "driver/run_tool.hpp"
#include "driver/signals.hpp"
#include "driver/temp_files.hpp"
#include "driver/tool_settings.hpp"
#include "module/build_module.hpp"
#include "tools/import_library.hpp"
#include "tools/list_modules.hpp"

namespace {

int run(const std::vector<std::string>& argv) {
    using namespace plk;
    // The library directory is checked before any argument, so even "-h" needs it.
    ToolSettings settings = read_tool_settings();
    LinkerCommand command = start_linker_command(settings);
    BuildOptions options = parse_command_line(argv, command);
    if (options.show_dependencies || options.show_exports || options.show_unresolved) {
        list_modules(options);
        return status_ok;
    }
    validate_options(options);
    if (options.verbose) echo_linker_command(command);
    lock_current_folder();
    if (options.object_count > 0) {
        run_first_link(command);
        build_module(options, command);
    }
    if (options.import_library_path) make_import_library(options, settings);
    return status_ok;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any file is made: an interrupt from here on removes what the run has written.
    plk::install_signal_cleanup();
    std::vector<std::string> words(argv, argv + argc);
    if (words.empty()) words.emplace_back("ruz3iva");
    int status;
    try {
        status = run(words);
    } catch (const plk::RunExit& exit) {
        status = exit.status;
    } catch (const std::exception& error) {
        // A last guard (memory exhaustion, mostly): a message and a failure status, not an abort.
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", words[0].c_str(), error.what());
        status = plk::status_file;
    }
    std::fflush(stdout);
    plk::run_exit_cleanup();
    return status & 0xFF;
}
