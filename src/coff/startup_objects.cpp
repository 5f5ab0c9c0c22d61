/*
 * Defines the two object tables, six spans each, indexed by variant.
 */
#include "coff/startup_objects.hpp"
namespace plk {
const std::span<const uint8_t> init_object_table[6] = {};
const std::span<const uint8_t> fini_object_table[6] = {};
}  // namespace plk
