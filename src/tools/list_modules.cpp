#include "tools/list_modules.hpp"
namespace plk {
bool is_listed_module_word(const std::string&) { return false; }
void list_modules(const BuildOptions&) {}
}  // namespace plk
