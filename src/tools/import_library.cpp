#include "tools/import_library.hpp"
namespace plk {
std::string module_identifier(const std::string& n) { return n; }
std::string import_library_text(const std::string&, const std::vector<std::string>&) { return {}; }
void make_import_library(const BuildOptions&, const ToolSettings&) {}
}  // namespace plk
