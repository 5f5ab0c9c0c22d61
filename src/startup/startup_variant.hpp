// The start-up and shutdown variants, and the rule that picks one from what a module holds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plk {

// How a module's frame table is handed to the unwinder.
enum class FrameHandling : uint8_t {
    none,          // the module has no frame table
    registered,    // registered with the unwinder at start-up, deregistered at shutdown
    unregistered,  // the routine's arguments pushed, but a stand-in of the object's own called
};

// One start-up object (plk_tmpi.o) or shutdown object (plk_tmpf.o); its value indexes
// `init_object_table` and `fini_object_table`.
enum class StartupVariant : uint8_t {
    none = 0,                           // no object
    table_only = 1,                     // the constructors (start-up) or destructors (shutdown)
    frames_registered = 2,              // the frame table registered
    frames_registered_and_table = 3,    // both
    frames_unregistered = 4,            // the stand-in routine
    frames_unregistered_and_table = 5,  // both
};

inline constexpr size_t startup_variant_count = 6;

// The choice rule, by frame handling and by whether the module holds the object's table
// (constructors for start-up, destructors for shutdown).
inline constexpr StartupVariant startup_variant_rule[3][2] = {
    {StartupVariant::none, StartupVariant::table_only},
    {StartupVariant::frames_registered, StartupVariant::frames_registered_and_table},
    {StartupVariant::frames_unregistered, StartupVariant::frames_unregistered_and_table},
};

constexpr StartupVariant startup_variant_for(FrameHandling frames, bool table) {
    return startup_variant_rule[static_cast<size_t>(frames)][table ? 1 : 0];
}

constexpr size_t variant_index(StartupVariant variant) {
    return static_cast<size_t>(variant);
}

}  // namespace plk
