// plkdump: shows what modules hold, their header, tables and references, as text or JSON.
#include <string>
#include <vector>

#include "driver/program_main.hpp"
#include "driver/response_files.hpp"
#include "support/failure.hpp"
#include "tools/module_dump.hpp"

namespace {

constexpr const char* program = "plkdump";

const char* const help_text =
    "Usage: plkdump [-r] [--json] module.plk...\n"
    "Show the header, description, exports, dependencies and unresolved symbols (with every\n"
    "reference's offset and kind) of PLK modules, extended or legacy\n\n"
    "-r, --relocations\tShow the relocation list too\n"
    "--json\t\t\tOne JSON document per module, each on one line\n"
    "--\t\t\tEvery later word is a module\n"
    "@file\t\t\tRead more words from the file\n"
    "-h, --help\t\tShow this help\n"
    "--version\t\tShow the version\n";

// Turns the words after the first into a request. Options and module names may be mixed, and the
// modules keep their order on the command line.
plk::DumpRequest parse(const std::vector<std::string>& argv) {
    plk::DumpRequest request;
    bool options_end = false;
    for (size_t i = 1; i < argv.size(); ++i) {
        const std::string& word = argv[i];
        // The size test comes before word[0] is read, so an empty word is never indexed; it and a
        // lone "-" count as module names. Once options_end is set, even "-r" is a module name.
        if (options_end || word.size() < 2 || word[0] != '-') {
            request.modules.push_back(word);
        } else if (plk::take_shared_option(word, program, help_text, options_end)) {
            // Taken, or the run has ended.
        } else if (word == "-r" || word == "--relocations") {
            request.relocations = true;
        } else if (word == "--json") {
            request.json = true;
        } else {
            plk::fail_unknown_option(word);
        }
    }
    // Tested only after the loop, so "--json" alone is a usage error, while a shared option that
    // ends the run does so without needing a module.
    if (request.modules.empty()) plk::fail_usage("no PLK module name given");
    return request;
}

int run(const std::vector<std::string>& argv) {
    // Whatever name it was started by.
    plk::set_program_name(program);
    // Response files are expanded before parsing, so an option read from one is handled just like
    // an option typed on the command line.
    plk::dump_modules(parse(plk::expand_response_files(argv)));
    return plk::status_ok;
}

}  // namespace

int main(int argc, char** argv) {
    return plk::program_main(argc, argv, program, run);
}
