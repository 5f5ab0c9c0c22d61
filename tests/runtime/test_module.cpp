/*
 * Passes the code, tables and offsets recorded in a LoadableModule to the module builder, which
 * lays out the file's bytes.
 */
#include "runtime/test_module.hpp"

namespace plk::test {

std::vector<uint8_t> module_file_bytes(const LoadableModule& module) {
    const ModuleCode& code = module.code;
    return module_from_parts({code.image, module.section_size, code.exports, module.dependencies,
                              code.unresolved, code.relocations, module.init_offset,
                              module.fini_offset});
}

}  // namespace plk::test
