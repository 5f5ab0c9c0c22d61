// --show-dep, --show-exp, --show-unres.
#pragma once

#include <string>
#include <vector>

namespace plk {

// What the listing reads of the command line.
struct ListingRequest {
    bool show_dependencies = false;
    bool show_exports = false;
    bool show_unresolved = false;
    // Every argument word after the program name (the modules are selected from them).
    std::vector<std::string> arguments;
};

// True for a word the listing takes as a module: no leading '-', and the text from the last '.'
// of its last path component (after the last '/' or '\\') equal to ".plk" or ".so" without
// regard to case.
bool is_listed_module_word(const std::string& word);

// Lists every selected module of request.arguments in command-line order, on standard output.
void list_modules(const ListingRequest& request);

}  // namespace plk
