// plkdump: shows what modules hold, their header, tables and references, as text or JSON.
#include <cstdio>
#include <string>
#include <vector>

#include "driver/program_main.hpp"
#include "driver/version.hpp"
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
    "-h, --help\t\tShow this help\n"
    "--version\t\tShow the version\n";

[[noreturn]] void usage_error(const std::string& text) {
    plk::fail(plk::status_usage, plk::diagnostic(text + " (-h for help)\n"));
}

plk::DumpRequest parse(const std::vector<std::string>& argv) {
    plk::DumpRequest request;
    bool options_end = false;
    for (size_t i = 1; i < argv.size(); ++i) {
        const std::string& word = argv[i];
        if (options_end || word.size() < 2 || word[0] != '-') {
            request.modules.push_back(word);
        } else if (word == "--") {
            options_end = true;
        } else if (word == "-h" || word == "--help") {
            std::fputs(help_text, stdout);
            plk::flush_standard_output();
            plk::end_run(plk::status_ok);
        } else if (word == "--version") {
            plk::show_version(program);
        } else if (word == "-r" || word == "--relocations") {
            request.relocations = true;
        } else if (word == "--json") {
            request.json = true;
        } else {
            usage_error("unknown option `" + plk::printable(word) + "'");
        }
    }
    if (request.modules.empty()) usage_error("no PLK module name given");
    return request;
}

int run(const std::vector<std::string>& argv) {
    // Whatever name it was started by.
    plk::set_program_name(program);
    plk::dump_modules(parse(argv));
    return plk::status_ok;
}

}  // namespace

int main(int argc, char** argv) {
    return plk::program_main(argc, argv, program, run);
}
