#include "driver/options.hpp"
#include "driver/failure.hpp"
namespace plk {
std::string module_base_name(const std::string& path) { return path; }
BuildOptions parse_command_line(const std::vector<std::string>&, LinkerCommand&) { return {}; }
void validate_options(BuildOptions&) {}
}  // namespace plk
