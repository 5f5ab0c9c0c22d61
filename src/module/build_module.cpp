#include "module/build_module.hpp"
namespace plk {
void build_module(const BuildOptions&, LinkerCommand&) {}
void write_extended_module(ExtendedModuleHeader&, const ObjectImage&, const ModuleTables&, const BuildOptions&, OutputFile&) {}
void write_legacy_module(ExtendedModuleHeader&, const ObjectImage&, const ModuleTables&, const BuildOptions&, OutputFile&) {}
void write_relocation_list(const ObjectImage&, const ModuleTables&, OutputFile&) {}
}  // namespace plk
