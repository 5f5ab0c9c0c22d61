#include "tools/list_modules.hpp"

#include <cstdio>
#include <string_view>

#include "support/failure.hpp"
#include "support/ignoring_case.hpp"
#include "tools/module_reader.hpp"

namespace plk {

namespace {

void append_line(std::string& out, std::string_view name) {
    out.append(name);
    out.push_back('\n');
}

}  // namespace

bool is_listed_module_word(const std::string& word) {
    if (word.empty() || word[0] == '-') return false;
    // The extension of the last path component: a dot in a folder's name is no extension.
    const std::string_view text(word);
    const size_t slash = text.find_last_of("/\\");
    const std::string_view component =
        slash == std::string_view::npos ? text : text.substr(slash + 1);
    const size_t dot = component.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string_view extension = component.substr(dot);
    return equals_ignoring_case(extension, ".plk") || equals_ignoring_case(extension, ".so");
}

void list_modules(const ListingRequest& request) {
    std::string out;
    for (const std::string& word : request.arguments) {
        if (!is_listed_module_word(word)) continue;
        // Every table of the module is walked and judged before any of its names is printed.
        ModuleFile module = open_extended_module(word);
        std::vector<ExportName> exports = read_export_names(module);
        std::vector<UnresolvedEntry> unresolved = read_unresolved(module);
        std::vector<std::string_view> dependencies = read_dependency_names(module);

        out.clear();
        if (request.show_exports)
            for (const ExportName& entry : exports) append_line(out, entry.name);
        if (request.show_unresolved)
            for (const UnresolvedEntry& entry : unresolved) append_line(out, entry.name);
        if (request.show_dependencies)
            for (std::string_view name : dependencies) append_line(out, name);
        if (out.empty()) continue;
        std::fwrite(out.data(), 1, out.size(), stdout);
        // A later module's failure message must come after these lines when both streams meet,
        // and lines that never arrived end the run at once.
        flush_standard_output();
    }
}

}  // namespace plk
