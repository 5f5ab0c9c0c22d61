// An existing module, read for every listing mode and for an import library's text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "tools/import_library.hpp"
#include "tools/list_modules.hpp"
#include "tools/module_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace plk;
    const std::string& path = fuzz::scratch_path(".plk");
    fuzz::write_scratch(path, data, size);
    for (int mode = 0; mode < 3; ++mode) {
        BuildOptions options;
        options.program_name = "ruz3iva";
        options.show_dependencies = mode == 0;
        options.show_exports = mode == 1;
        options.show_unresolved = mode == 2;
        options.arguments = {path};
        fuzz::run_quietly([&] { list_modules(options); });
    }
    fuzz::run_quietly([&] {
        ModuleFile module = open_extended_module("ruz3iva", path);
        std::vector<std::string> exports;
        for (const ExportName& entry : read_export_names(module, "ruz3iva"))
            exports.emplace_back(entry.name);
        std::string text = import_library_text(module_base_name(path), exports);
        if (text.empty()) __builtin_trap();
    });
    return 0;
}
