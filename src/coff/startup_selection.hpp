// Start-up and shutdown code: which objects a module needs.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coff/input_object.hpp"
#include "coff/object_image.hpp"
#include "coff/startup_objects.hpp"

namespace plk {

struct StartupChoice {
    StartupVariant init_variant = 0;
    StartupVariant fini_variant = 0;

    friend bool operator==(const StartupChoice&, const StartupChoice&) = default;
};

// Which of the three tables a module has.
struct StartupTables {
    bool frames = false;
    bool constructors = false;
    bool destructors = false;
};

// The one rule of the choice: with a frame table, objects 2 or 3 (frames registered) when
// zr_frames is 0 or a CIE of the table names a personality routine (`personality`, asked only
// then), else 4 or 5; without one, 0 or 1; one more with constructors (start-up) or destructors
// (shutdown).
StartupChoice startup_choice_for(const StartupTables& tables, int zr_frames,
                                 const std::function<bool()>& personality);

// The first symbol pass over the linker output and the choice of variants; runs the frame check
// of the input objects at most once. When the frame table is not empty and a CIE in it names a
// personality routine, the frames are registered (variants 2 and 3) whatever the check says.
// Does not write or link anything.
// `linker_words` is the linker's argument vector: its input objects are checked, those in
// `known_outcomes` (by word) with the outcome found for them before.
StartupChoice choose_startup_variants(const LinkerOutput& output,
                                      const std::vector<std::string>& linker_words,
                                      const std::map<std::string, int>& known_outcomes = {});

// The same pass with the frame check supplied by the caller, which it asks at most once: the
// outcome does not change within a run, however many ".eh_frame" symbols the output holds.
StartupChoice choose_startup_variants(const LinkerOutput& output,
                                      const std::function<int()>& frame_check);

// The frame check of the input objects among the linker's words: 1 when the last one examined
// passes. An object that cannot be opened: "cannot open object file `<path>' for reading" (-2);
// one that cannot be read as COFF: "object file `<path>' is corrupt" (-2).
int check_input_frames(const std::vector<std::string>& linker_words,
                       const std::map<std::string, int>& known_outcomes = {});

// An input object for the frame check: the text after the last '.' is exactly "o" or "O", and
// it is not the linker output plk_tmp.o (under any directory, in any case).
bool is_input_object_entry(std::string_view entry);

// 1 when every ".eh_frame" symbol of the object passes (or it has none), else 0; nothing when it
// cannot be read as COFF.
std::optional<int> input_frames_outcome(const InputObject& object);

}  // namespace plk
