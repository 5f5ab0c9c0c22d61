// --show-dep, --show-exp, --show-unres.
#pragma once

#include "driver/options.hpp"

namespace plk {

// True for a word the listing takes as a module: no leading '-', and the text from the last '.'
// of its last path component (after the last '/' or '\\') equal to ".plk" or ".so" without
// regard to case.
bool is_listed_module_word(const std::string& word);

// Lists every selected module of options.arguments in command-line order, on standard output.
void list_modules(const BuildOptions& options);

}  // namespace plk
