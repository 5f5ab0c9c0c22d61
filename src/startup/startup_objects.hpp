// The ten start-up and shutdown objects the tool links into extended modules. What their bytes
// say is checked against an independent disassembly (objdump's code, relocations and symbols) by
// StartupObject.DisassemblesWithObjdump in tests/startup/startup_objects_test.cpp.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "startup/startup_variant.hpp"

namespace plk {

// Indexed by `variant_index`: the entry of StartupVariant::none is empty, the others hold the
// object's bytes.
extern const std::span<const uint8_t> init_object_table[startup_variant_count];
extern const std::span<const uint8_t> fini_object_table[startup_variant_count];

// An object as written for a link by the PE flavour of the linker, which takes a PC-relative
// field to hold the addend alone: every PC-relative field of its code holds 0 (the calls of
// objects 2 and 3 to the frame routines) instead of minus the offset of the field's end. Every
// other byte as in the table.
std::vector<uint8_t> pe_startup_object(std::span<const uint8_t> object);

}  // namespace plk
