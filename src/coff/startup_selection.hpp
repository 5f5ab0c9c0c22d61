// Start-up and shutdown code: which objects a module needs.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "coff/object_image.hpp"
#include "coff/startup_objects.hpp"

namespace plk {

struct StartupChoice {
    StartupVariant init_variant = 0;
    StartupVariant fini_variant = 0;
};

// The first symbol pass over the linker output and the choice of variants; runs the frame check
// of the input objects at most once. When the frame table is not empty and a CIE in it names a
// personality routine, the frames are registered (variants 2 and 3) whatever the check says.
// Does not write or link anything.
// `linker_words` is the linker's argument vector: its input objects are checked.
StartupChoice choose_startup_variants(const LinkerOutput& output,
                                      const std::vector<std::string>& linker_words);

// The same pass with the frame check supplied by the caller, which it asks at most once: the
// outcome does not change within a run, however many ".eh_frame" symbols the output holds.
StartupChoice choose_startup_variants(const LinkerOutput& output,
                                      const std::function<int()>& frame_check);

// The frame check of the input objects among the linker's words: 1 when the last one examined
// passes.
int check_input_frames(const std::vector<std::string>& linker_words);

}  // namespace plk
