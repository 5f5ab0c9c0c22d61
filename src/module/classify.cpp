#include "module/classify.hpp"
namespace plk {
ModuleTables classify_symbols(const ObjectImage&, const BuildOptions&, ExtendedModuleHeader&, OutputFile&) { return {}; }
uint32_t count_kept_relocations(const ObjectImage&, const ModuleTables&) { return 0; }
}  // namespace plk
