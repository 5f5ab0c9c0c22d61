// The start-up and shutdown objects a module will need, predicted before the first link from
// the input objects among the linker's words, so that the first link can carry them and no
// second link is needed. The prediction only reads; the choice made after the link from the
// linker output decides, and a wrong prediction costs a link, never a byte.
#pragma once

#include <string>
#include <vector>

#include "startup/frame_check.hpp"
#include "startup/startup_choice.hpp"

namespace plk {

// Also what the first link carried: the prediction whose objects went with it, or an empty one
// (no objects, no outcomes) when none did.
struct StartupPrediction {
    StartupChoice choice;  // both StartupVariant::none when no object is predicted
    bool pe = false;       // the objects in the PE flavour's convention
    // The frame check's outcome for each input object the prediction read, by its word.
    FrameOutcomes frame_outcomes;

    bool wants_objects() const { return choice.wants_objects(); }
};

// The tables predicted from the sections of the input objects that the frame check would read
// (the same selection of words): a non-empty section that the linker script puts into the
// constructor (.ctors, .ctor, .ctors.*), destructor (.dtors, .dtor, .dtors.*) or frame table
// (.eh_frame, .eh_frame$*); the frame handling as the frame check and the linked table's
// personality rule would give it; the flavour from the sections' flags. An empty prediction when an
// input object cannot be opened or parsed: no message, and the run goes as without a prediction.
StartupPrediction predict_startup_choice(const std::vector<std::string>& linker_words);

}  // namespace plk
