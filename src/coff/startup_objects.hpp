// The ten start-up and shutdown objects the tool links into extended modules.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace plk {

// 1 to 5 selects an object; 0 means none.
using StartupVariant = int;

// Indexed by variant: entry 0 is empty, entries 1 to 5 hold the object's bytes.
extern const std::span<const uint8_t> init_object_table[6];
extern const std::span<const uint8_t> fini_object_table[6];

// An object as written for a link by the PE flavour of the linker, which takes a PC-relative
// field to hold the addend alone: every PC-relative field of its code holds 0 (the calls of
// objects 2 and 3 to the frame routines) instead of minus the offset of the field's end. Every
// other byte as in the table.
std::vector<uint8_t> pe_startup_object(std::span<const uint8_t> object);

}  // namespace plk
