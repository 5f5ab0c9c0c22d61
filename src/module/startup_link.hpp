// The second link, which adds the start-up and shutdown objects the linker output needs.
#pragma once

#include <string>
#include <vector>

#include "coff/object_image.hpp"
#include "coff/startup_prediction.hpp"
#include "coff/startup_selection.hpp"

namespace plk {

// The start-up and shutdown objects written for a link: their names in order (plk_tmpi.o before
// plk_tmpf.o), each noted as the run's own; or, when one could not be written, none left and the
// name that failed.
struct StartupObjects {
    std::vector<const char*> names;
    const char* failed = nullptr;
};

// The file names of the objects `choice` adds, in their order on the linker's command line.
std::vector<const char*> startup_object_names(const StartupChoice& choice);

// Writes the objects of `choice` (in the PE flavour's convention when `pe`).
StartupObjects write_startup_objects(const StartupChoice& choice, bool pe);

// Removes them, right after the link that read them.
void remove_startup_objects(const StartupObjects& objects);

// Writes plk_tmpi.o / plk_tmpf.o (in the PE convention when `output` is of the PE flavour),
// appends them to the linker's words, links again, removes them, judges the link and reads the new
// linker output into `output`. With neither object chosen, links again without any.
void relink_with_startup_objects(LinkerOutput& output, const StartupChoice& choice,
                                 std::vector<std::string> linker_words);

// The whole step of the build: choose, from the linker output, and link again when the choice
// differs from what the first link carried (`linked`: the prediction whose objects it carried,
// or nothing when it carried none). `linker_words` are the first link's words, without the
// objects.
void select_startup_variants(LinkerOutput& output, const std::vector<std::string>& linker_words,
                             const StartupPrediction* linked = nullptr);

}  // namespace plk
