#include "driver/program_main.hpp"

#include <cstdio>
#include <exception>

#include "support/failure.hpp"
#include "support/process_end.hpp"
#include "support/signals.hpp"
#include "support/stage_times.hpp"
#include "support/temp_files.hpp"

namespace plk {

int program_main(int argc, char** argv, const char* default_name,
                 const std::function<int(const std::vector<std::string>&)>& run) {
    // Before any file is made: an interrupt from here on removes what the run has written.
    install_signal_cleanup();
    process_ends_with_run();
    std::vector<std::string> words(argv, argv + argc);
    if (words.empty()) words.emplace_back(default_name);
    // Until the command line says otherwise (a legacy run), messages begin with argv[0].
    set_program_name(words[0]);
    int status;
    try {
        status = run(words);
    } catch (const RunExit& exit) {
        status = exit.status;
    } catch (const std::exception& error) {
        // A last guard (memory exhaustion, mostly): a message and a failure status, not an abort.
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", words[0].c_str(), error.what());
        status = status_file;
    }
    std::fflush(stdout);
    stage_done("after the last step: run's end");
    // Every piece of work is over: the helpers wait idle for more, with the cleanup's signals
    // blocked, so the cleanup runs here alone.
    run_exit_cleanup();
    stage_done("after the last step: cleanup");
    finish_process(status & 0xFF);
    return status & 0xFF;
}

}  // namespace plk
