// The ten start-up and shutdown objects the tool links into extended modules.
#pragma once

#include <cstdint>
#include <span>

namespace plk {

// 1 to 5 selects an object; 0 means none.
using StartupVariant = int;

// Indexed by variant: entry 0 is empty, entries 1 to 5 hold the object's bytes.
extern const std::span<const uint8_t> init_object_table[6];
extern const std::span<const uint8_t> fini_object_table[6];

}  // namespace plk
