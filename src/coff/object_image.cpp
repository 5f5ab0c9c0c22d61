#include "coff/object_image.hpp"
#include "driver/failure.hpp"
namespace plk {
std::optional<SymbolTable> read_symbol_table(std::span<const uint8_t>, const FileHeader&) { return std::nullopt; }
SymbolEntry symbol_at(const SymbolTable&, uint32_t) { return {}; }
std::optional<std::string_view> symbol_name(const SymbolTable&, uint32_t) { return std::nullopt; }
LinkerOutput open_linker_output(const std::string&) { end_run(-2); }
LinkerOutput reopen_linker_output(const std::string&) { end_run(-2); }
ObjectImage load_object_image(LinkerOutput, const std::string&) { end_run(-2); }
RelocationEntry relocation_at(const ObjectImage&, uint32_t) { return {}; }
}  // namespace plk
