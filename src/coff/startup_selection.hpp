// Start-up and shutdown code: which objects a module needs, and the second link that adds them.
#pragma once

#include <functional>
#include <string>

#include "coff/object_image.hpp"
#include "coff/startup_objects.hpp"
#include "driver/linker_command.hpp"

namespace plk {

struct StartupChoice {
    StartupVariant init_variant = 0;
    StartupVariant fini_variant = 0;
};

// The first symbol pass over the linker output and the choice of variants; runs the frame check
// of the input objects at most once. Does not write or link anything.
StartupChoice choose_startup_variants(const LinkerOutput& output, const LinkerCommand& command,
                                      const std::string& program_name);

// The same pass with the frame check supplied by the caller, which it asks at most once: the
// outcome does not change within a run, however many ".eh_frame" symbols the output holds.
StartupChoice choose_startup_variants(const LinkerOutput& output,
                                      const std::function<int()>& frame_check,
                                      const std::string& program_name);

// The frame check of the input objects on the command: 1 when the last one examined passes.
int check_input_frames(const LinkerCommand& command, const std::string& program_name);

// Writes plk_tmpi.o / plk_tmpf.o (in the PE convention when `output` is of the PE flavour),
// appends them to `command`, links again, removes them, judges the link and reads the new linker
// output into `output`.
void relink_with_startup_objects(LinkerOutput& output, const StartupChoice& choice,
                                 LinkerCommand& command, const std::string& program_name);

// The whole step of the build: choose, and relink when a variant was chosen.
void select_startup_variants(LinkerOutput& output, LinkerCommand& command,
                             const std::string& program_name);

}  // namespace plk
