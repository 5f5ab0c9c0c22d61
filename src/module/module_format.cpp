#include "module/module_format.hpp"
namespace plk {
std::optional<ExtendedModuleHeader> read_extended_header(std::span<const uint8_t>) { return std::nullopt; }
bool is_extended_module(const ExtendedModuleHeader&) { return false; }
void write_extended_header(std::vector<uint8_t>&, const ExtendedModuleHeader&) {}
void write_legacy_header(std::vector<uint8_t>&, const LegacyModuleHeader&) {}
uint32_t section_offset_for(uint32_t s) { return s; }
}  // namespace plk
