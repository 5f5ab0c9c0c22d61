#include "tools/module_reader.hpp"
#include "driver/failure.hpp"
namespace plk {
ModuleFile open_extended_module(const std::string&, const std::string&) { end_run(-2); }
std::vector<ExportName> read_export_names(const ModuleFile&, const std::string&) { return {}; }
std::vector<std::string_view> read_unresolved_names(const ModuleFile&, const std::string&) { return {}; }
std::vector<std::string_view> read_dependency_names(const ModuleFile&, const std::string&) { return {}; }
}  // namespace plk
