// The second link, which adds the start-up and shutdown objects the linker output needs.
#pragma once

#include <string>
#include <vector>

#include "coff/object_image.hpp"
#include "coff/startup_selection.hpp"

namespace plk {

// Writes plk_tmpi.o / plk_tmpf.o (in the PE convention when `output` is of the PE flavour),
// appends them to the linker's words, links again, removes them, judges the link and reads the new
// linker output into `output`.
void relink_with_startup_objects(LinkerOutput& output, const StartupChoice& choice,
                                 std::vector<std::string> linker_words);

// The whole step of the build: choose, and relink when a variant was chosen.
void select_startup_variants(LinkerOutput& output, const std::vector<std::string>& linker_words);

}  // namespace plk
