/*
 * Turns the command line into BuildOptions and appends the words meant for the linker to the
 * LinkerCommand, which must already hold its fixed front. Parsing takes one of two routes: the
 * legacy form with fixed positions, or the option loop, which passes on what it does not
 * recognise. Validation comes afterwards as a separate step, because it weighs options against
 * each other and fills in a default module path. The import request is then copied out of the
 * finished options and the tool settings.
 */
#include "driver/options.hpp"

#include "driver/program_main.hpp"
#include "driver/version.hpp"
#include "support/failure.hpp"
#include "support/ignoring_case.hpp"

namespace plk {
namespace {

constexpr const char* legacy_name = "derure";

// After the first line, "ruz3iva version " and the project's version.
const char* const help_lines[] = {
    "Usage: ruz3iva [-o output.plk] [options] [object-files] [ld-options]",
    "   or: ruz3iva -1 output.plk symbol input.o [input2.o ... -lgcc -lc]",
    "Create a dynamically-loadable executable module for ZORVA\n",
    "-o output.plk\tDefine the name of output PLK file",
    "-P module.plk\tSpecify dependency module (cumulative)",
    "-I import.a\tCreate an import library for given PLK file",
    "-Y import.a\tCreate an autoresolved import library for given PLK file",
    "-D description\tSet module description string",
    "-E prefix\tExport only symbols that start with <prefix> (cumulative)",
    "-X prefix\tExclude symbols that start with <prefix> (cumulative)",
    "-U\t\tAllow unresolved symbols in PLK file",
    "-V\t\tVerbose output (minimal output by default)",
    "-g\t\tWrite debugging information to output.plk.debug",
    "--show-dep\tShow dependencies for specified module",
    "--show-exp\tShow symbols exported by the PLK module",
    "--show-unres\tShow unresolved symbols in the PLK module",
    "[ld-options]\tAny other options are passed unchanged to ld\n",
    "-1\t\tSwitch into legacy mode (disables all other options)\n",
    "You should provide appropriate environment at load-time for unresolved modules.",
};

[[noreturn]] void show_tool_help() {
    std::string text = "ruz3iva version " + version_number() + "\n";
    for (const char* line : help_lines) {
        text += line;
        text += '\n';
    }
    show_help(text, status_usage);
}

enum class ArgumentKind { object, module, other };

// By the text from the last '.', which may lie in a directory name ("dir.d/file" is ".d/file").
ArgumentKind classify_argument(const std::string& word) {
    // Only the last extension counts: "libx.so.1" gives ".1" and is other, and so is "-lgcc",
    // which has no dot.
    size_t dot = word.rfind('.');
    if (dot == std::string::npos) return ArgumentKind::other;
    std::string extension = word.substr(dot);
    if (equals_ignoring_case(extension, ".o") || equals_ignoring_case(extension, ".a"))
        return ArgumentKind::object;
    if (equals_ignoring_case(extension, ".plk") || equals_ignoring_case(extension, ".so"))
        return ArgumentKind::module;
    return ArgumentKind::other;
}

// output.plk symbol input... ; `words[0]` is the program name or the "-1".
void parse_legacy(const std::vector<std::string>& words, BuildOptions& options,
                  LinkerCommand& command) {
    options.legacy_mode = true;
    // Must precede the usage text below, which is built from program_name(); it replaces the name
    // taken from argv[0].
    set_program_name(legacy_name);
    // Four words are the minimum: the program name or "-1", the output, the symbol and one input.
    if (words.size() <= 3) {
        show_help(
            "Usage: " + program_name() + " output.plk symbol input.o [input2.o ... -lgcc -lc]\n",
            status_usage);
    }
    options.output_path = words[1];
    // The symbol is stored as an export prefix, the same list that -E fills in the other mode.
    options.export_prefixes.push_back(words[2]);
    // No options here: "-V" or "-h" go to the linker like any other input.
    for (size_t i = 3; i < words.size(); ++i) {
        command.entries.push_back(words[i]);
        // Words such as "-lgcc" reach the linker but are not counted, so a legacy line without an
        // .o or .a word is turned down by validate_options.
        if (classify_argument(words[i]) == ArgumentKind::object) ++options.object_count;
    }
}

void parse_options(const std::vector<std::string>& argv, BuildOptions& options,
                   LinkerCommand& command) {
    for (size_t i = 1; i < argv.size(); ++i) {
        const std::string& word = argv[i];
        const bool has_value = i + 1 < argv.size();
        // The next word is the value whatever it looks like, "-h" included.
        auto value = [&]() -> std::optional<std::string> {
            // An option at the end of the line yields no value rather than an error. Assigning
            // that result also clears an earlier one: after "-o a.plk -o" the output path is
            // unset, and validate_options sees none.
            if (!has_value) return std::nullopt;
            // Advancing the loop's own index consumes the value, so it is not examined as an
            // option or passed to the linker.
            return argv[++i];
        };
        auto list_value = [&](std::vector<std::string>& list) {
            // This call must not return, since the next line would read past the end of argv.
            if (!has_value) fail_usage("option `" + word + "' requires an argument");
            list.push_back(argv[++i]);
        };
        if (word == "-h" || word == "--help") {
            show_tool_help();
        } else if (word == "-U") {
            options.allow_unresolved = true;
        } else if (word == "-o") {
            options.output_path = value();
        } else if (word == "-V") {
            options.verbose = true;
        } else if (word == "-g") {
            options.debug_companion = true;
        } else if (word == "-D") {
            options.description = value();
        } else if (word == "-I") {
            options.import_library_path = value();
        } else if (word == "-Y") {
            // Shares its path with -I, so the last of the two sets the path, while the flag stays
            // set once -Y has been seen.
            options.autoresolved_import = true;
            options.import_library_path = value();
        } else if (word == "-E") {
            list_value(options.export_prefixes);
        } else if (word == "-X") {
            list_value(options.exclude_prefixes);
        } else if (word == "-P") {
            list_value(options.dependency_modules);
        } else if (word == "--show-dep") {
            options.show_dependencies = true;
        } else if (word == "--show-exp") {
            options.show_exports = true;
        } else if (word == "--show-unres") {
            options.show_unresolved = true;
        } else {
            // Pushed before it is classified, so module names go to the linker too, and the
            // pass-through words keep their order on the command line.
            command.entries.push_back(word);
            switch (classify_argument(word)) {
                case ArgumentKind::object:
                    ++options.object_count;
                    break;
                case ArgumentKind::module:
                    // With several module names the last one wins.
                    options.module_path = word;
                    break;
                case ArgumentKind::other:
                    break;
            }
        }
    }
    // Done after the loop so that -g works at any position and, if repeated, changes the command
    // just once.
    if (options.debug_companion) keep_debugging_sections(command);
}

}  // namespace

// Cuts the directory, then the last extension: "dir/mod.plk" gives "mod" and "a.b.plk" gives
// "a.b". A path ending in a separator gives the empty name.
std::string module_base_name(const std::string& path) {
    size_t separator = path.find_last_of("/\\:");
    std::string name = separator == std::string::npos ? path : path.substr(separator + 1);
    // Leading dots are never the extension's dot: ".profile" stays whole.
    size_t first = name.find_first_not_of('.');
    if (first == std::string::npos) return name;
    size_t dot = name.rfind('.');
    // For "..a.b" the first other character is at 2 and the last dot at 3, leaving "..a"; for
    // ".profile" the dot at 0 lies before position 1 and nothing is cut.
    if (dot != std::string::npos && dot > first) name.erase(dot);
    return name;
}

BuildOptions parse_command_line(const std::vector<std::string>& argv, LinkerCommand& command) {
    BuildOptions options;
    // Everything below reads argv[0], so an empty vector returns the defaults at once.
    if (argv.empty()) return options;
    set_program_name(argv[0]);
    options.arguments.assign(argv.begin() + 1, argv.end());
    if (module_base_name(argv[0]) == legacy_name) {
        parse_legacy(argv, options, command);
    } else if (argv.size() > 1 && argv[1] == "-1") {
        // Dropping argv[0] puts "-1" at index 0, so both legacy forms use the same positions. A
        // "-1" further along is an ordinary pass-through word.
        parse_legacy(std::vector<std::string>(argv.begin() + 1, argv.end()), options, command);
    } else {
        parse_options(argv, options, command);
    }
    return options;
}

void validate_options(BuildOptions& options) {
    const auto reject = fail_usage;
    if (!options.output_path) {
        // Without an output path the only accepted job is an import library made from a named
        // module, with no object files to link.
        if (!options.import_library_path || options.object_count > 0)
            reject("no output file name given");
        if (!options.module_path) reject("no PLK module name given");
        return;  // an import library for an existing module
    }
    if (options.object_count == 0) reject("no object file(s) given");
    // A module named on the command line takes precedence; otherwise the import library describes
    // the module being built.
    if (options.import_library_path && !options.module_path)
        options.module_path = options.output_path;
}

// Call it after validate_options, which may still set module_path; the module name is derived from
// that path here.
ImportRequest import_request(const BuildOptions& options, const ToolSettings& settings) {
    ImportRequest request;
    request.module_path = options.module_path;
    if (options.module_path) request.module_name = module_base_name(*options.module_path);
    request.import_library_path = options.import_library_path;
    request.autoresolved_import = options.autoresolved_import;
    request.compiler = settings.compiler;
    request.assembler = settings.assembler;
    request.archiver = settings.archiver;
    return request;
}

}  // namespace plk
