// The links that carry the start-up and shutdown objects: the first link (with the predicted
// objects) and, when the choice from its output differs, the link again with the right ones.
// Both are one step: write the chosen objects, run the linker with them, remove them, judge.
#pragma once

#include <string>
#include <vector>

#include "coff/object_image.hpp"
#include "startup/startup_choice.hpp"
#include "startup/startup_prediction.hpp"

namespace plk {

// The file names of the objects `choice` adds, in their order on the linker's command line
// (plk_tmpi.o before plk_tmpf.o).
std::vector<const char*> startup_object_names(const StartupChoice& choice);

// Which link of the run the step is, and so its rules.
enum class LinkRound : uint8_t {
    // plk_tmp.o is the run's own from the start of the link until the output is opened (kept
    // noted after a good link, forgotten after a failed one); an object that cannot be written
    // leaves the link without any (the link again reports it).
    first,
    // The objects are needed: one that cannot be written ends the run (`fail_cannot_write`).
    again,
};

// The link step: plk_tmp.o cleared, the objects of `choice` written (in the PE flavour's
// convention when `pe`) and appended to `linker_words`, the linker run, the objects removed right
// after it whatever its result, the link judged with the word "ld" (`exit_on_tool_failure`).
// Not echoed, even with -V. True when the objects went with the link.
bool link_with_startup_objects(LinkRound round, std::vector<std::string> linker_words,
                               const StartupChoice& choice, bool pe);

// The first link, with the objects `prediction` asks for: what it carried (the prediction, or an
// empty one when no objects went with it).
StartupPrediction run_first_link(const std::vector<std::string>& linker_words,
                                 const StartupPrediction& prediction);

// The step of the build after the first link: choose, from the linker output, and link again
// when the choice differs from what the first link carried (`carried`, see `run_first_link`),
// reading the new linker output into `output`. `linker_words` are the first link's words,
// without the objects.
void select_startup_variants(LinkerOutput& output, const std::vector<std::string>& linker_words,
                             const StartupPrediction& carried = {});

}  // namespace plk
