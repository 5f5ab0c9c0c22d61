// Start-up and shutdown code: which objects a module needs, chosen from the linker output.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "coff/object_image.hpp"
#include "startup/frame_check.hpp"
#include "startup/startup_variant.hpp"

namespace plk {

struct StartupChoice {
    StartupVariant init_variant = StartupVariant::none;
    StartupVariant fini_variant = StartupVariant::none;

    bool wants_objects() const {
        return init_variant != StartupVariant::none || fini_variant != StartupVariant::none;
    }
    friend bool operator==(const StartupChoice&, const StartupChoice&) = default;
};

// Which of the three tables a module has.
struct StartupTables {
    bool frames = false;
    bool constructors = false;
    bool destructors = false;
};

// The one rule of the choice: with a frame table, the frames are registered when the frame
// check fails or a CIE of the table names a personality routine (`personality`, asked only
// then), else left to the stand-in; the variant of each object then follows
// `startup_variant_rule`, with the constructors (start-up) or destructors (shutdown) as its table.
StartupChoice startup_choice_for(const StartupTables& tables, FrameCheck frame_check,
                                 const std::function<bool()>& personality);

// The first symbol pass over the linker output and the choice of variants; runs the frame check
// of the input objects at most once. When the frame table is not empty and a CIE in it names a
// personality routine, the frames are registered whatever the check says.
// Does not write or link anything.
// `linker_words` is the linker's argument vector: its input objects are checked, those in
// `known_outcomes` (by word) with the outcome found for them before.
StartupChoice choose_startup_variants(const LinkerOutput& output,
                                      const std::vector<std::string>& linker_words,
                                      const FrameOutcomes& known_outcomes = {});

// The same pass with the frame check supplied by the caller, which it asks at most once: the
// outcome does not change within a run, however many ".eh_frame" symbols the output holds.
StartupChoice choose_startup_variants(const LinkerOutput& output,
                                      const std::function<FrameCheck()>& frame_check);

}  // namespace plk
