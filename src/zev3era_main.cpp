// zev3era: writes the C source that provides, from the program linking an autoresolved import
// library, the symbols its module leaves unresolved.
#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "driver/program_main.hpp"
#include "driver/response_files.hpp"
#include "support/failure.hpp"
#include "support/output_file.hpp"
#include "tools/module_reader.hpp"
#include "tools/resolver_text.hpp"

namespace {

constexpr const char* program = "zev3era";
// The output name that stands for standard output, as the binutils take it.
constexpr const char* standard_output_name = "-";

const char* const help_text =
    "Usage: zev3era -o output.c module.plk\n"
    "Write a C source that registers with the loader, before main, the program's definitions\n"
    "of the symbols the PLK module leaves unresolved\n\n"
    "-o output.c\tDefine the name of output C file (- for standard output)\n"
    "--\t\tEnd the options: the next word is the module\n"
    "@file\t\tRead more words from the file\n"
    "-h, --help\tShow this help\n"
    "--version\tShow the version\n";

struct Request {
    std::string output_path;
    std::string module_path;
};

// Words are taken left to right, skipping the program name. A repeated -o keeps its last value,
// while a second module is refused. The module is checked before the output, so a command line
// that lacks both is told about the module.
Request parse(const std::vector<std::string>& argv) {
    std::optional<std::string> output, module;
    bool options_ended = false;
    for (size_t i = 1; i < argv.size(); ++i) {
        const std::string& word = argv[i];
        // A lone "-" is a module name here, not an option, and so is an empty word, whose word[0]
        // is the terminating zero. Once options_ended is set, a word like "-m.plk" is a module
        // too.
        if (options_ended || word == "-" || word[0] != '-') {
            if (module) plk::fail_usage("more than one PLK module given");
            module = word;
        } else if (plk::take_shared_option(word, program, help_text, options_ended)) {
            // Taken, or the run has ended.
        } else if (word == "-o") {
            if (i + 1 == argv.size()) plk::fail_usage("option `-o' requires an argument");
            // The next word is taken whatever it looks like, so "-o -" yields "-" and "-o --"
            // names a file "--" without ending the options.
            output = argv[++i];
        } else {
            plk::fail_unknown_option(word);
        }
    }
    if (!module) plk::fail_usage("no PLK module name given");
    if (!output) plk::fail_usage("no output file name given");
    return {*output, *module};
}

// Writing the source over the module would lose the module.
bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    // Device and inode together identify a file, so another spelling of the path or a link to the
    // module is caught as well. A stat that fails, as for an output that does not exist yet, makes
    // the answer false.
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

int run(const std::vector<std::string>& argv) {
    using namespace plk;
    // Whatever name it was started by.
    set_program_name(program);
    Request request = parse(expand_response_files(argv));
    std::string text;
    {
        // The symbol names are views into module.bytes, so the module must live until the text is
        // built. The text owns its characters and outlasts this block. The name tables are all
        // that is needed, hence the shorter reach.
        ModuleFile module = open_extended_module(request.module_path, ModuleReach::tables,
                                                 ModuleMessages::file_first);
        text = module_resolver_text(module);
    }
    if (request.output_path == standard_output_name) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        flush_standard_output();
        return status_ok;
    }
    // This has to come before OutputFile is given the path. Standard output has returned above, so
    // "-" is not looked up as a file.
    if (same_file(request.output_path, request.module_path))
        fail(status_file,
             diagnostic("output file `" + request.output_path + "' is the PLK module itself\n"));
    OutputFile out(request.output_path, true);
    out.write(text);
    out.close();
    return status_ok;
}

}  // namespace

int main(int argc, char** argv) {
    return plk::program_main(argc, argv, program, run);
}
