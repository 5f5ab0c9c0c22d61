#include "coff/input_object.hpp"
#include "driver/failure.hpp"
namespace plk {
InputObject open_input_object(const std::string&, const std::string&) { end_run(-2); }
std::optional<std::vector<uint8_t>> read_section_start(const InputObject&, int16_t, size_t) { return std::nullopt; }
}  // namespace plk
