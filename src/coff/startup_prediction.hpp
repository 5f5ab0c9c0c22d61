// The start-up and shutdown objects a module will need, predicted before the first link from
// the input objects among the linker's words, so that the first link can carry them and no
// second link is needed. The prediction only reads; the choice made after the link from the
// linker output decides, and a wrong prediction costs a link, never a byte.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "coff/startup_selection.hpp"

namespace plk {

struct StartupPrediction {
    StartupChoice choice;  // both 0 when no object is predicted
    bool pe = false;       // the objects in the PE flavour's convention
    // The frame check's outcome for each input object the prediction read, by its word.
    std::map<std::string, int> frame_outcomes;

    bool wants_objects() const { return choice.init_variant != 0 || choice.fini_variant != 0; }
};

// The tables predicted from the sections of the input objects that the frame check would read
// (the same selection of words): a non-empty section that the linker script puts into the
// constructor (.ctors, .ctor, .ctors.*), destructor (.dtors, .dtor, .dtors.*) or frame table
// (.eh_frame, .eh_frame$*); zr_frames as the frame check and the linked table's personality rule
// would give it; the flavour from the sections' flags. Nothing when an input object cannot be
// opened or parsed: no message, and the run goes as without a prediction.
std::optional<StartupPrediction> predict_startup_choice(
    const std::vector<std::string>& linker_words);

}  // namespace plk
