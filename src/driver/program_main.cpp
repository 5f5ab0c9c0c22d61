#include "driver/program_main.hpp"

#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "driver/version.hpp"
#include "support/cleanup_registry.hpp"
#include "support/failure.hpp"
#include "support/process_end.hpp"
#include "support/signals.hpp"
#include "support/stage_times.hpp"

namespace plk {

int program_main(int argc, char** argv, const char* default_name,
                 const std::function<int(const std::vector<std::string>&)>& run) {
    // Before any file is made: an interrupt from here on removes what the run has written.
    install_signal_cleanup();
    std::vector<std::string> words(argv, argv + argc);
    if (words.empty()) words.emplace_back(default_name);
    // Until the command line says otherwise (a legacy run), messages begin with argv[0].
    set_program_name(words[0]);
    int status;
    try {
        status = run(words);
    } catch (const RunExit& exit) {
        status = exit.status;
    } catch (const std::bad_alloc&) {
        // Memory ran out: said in the run's own words, with the status of a file that cannot be
        // handled, not an abort.
        std::fflush(stdout);
        const std::string message = diagnostic("out of memory\n");
        std::fwrite(message.data(), 1, message.size(), stderr);
        status = status_file;
    } catch (const std::exception& error) {
        // A last guard: a message and a failure status, not an abort.
        std::fflush(stdout);
        const std::string message = diagnostic(std::string(error.what()) + "\n");
        std::fwrite(message.data(), 1, message.size(), stderr);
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

void show_help(const std::string& text, int status) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    flush_standard_output();
    end_run(status);
}

bool take_shared_option(const std::string& word, const char* program, const char* help,
                        bool& options_ended) {
    if (word == "--") {
        // As the binutils: what follows is a file name, whatever it begins with.
        options_ended = true;
        return true;
    }
    if (word == "-h" || word == "--help") show_help(help, status_ok);
    if (word == "--version") show_version(program);
    return false;
}

void fail_unknown_option(const std::string& word) {
    fail_usage("unknown option `" + word + "'");
}

void fail_usage(const std::string& text) {
    fail(status_usage, diagnostic(text + " (-h for help)\n"));
}

}  // namespace plk
