// An existing module, read for every listing mode, for an import library's text, for the
// resolver's C text and for plkdump's two forms.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "driver/options.hpp"
#include "fuzz_support.hpp"
#include "tools/import_library.hpp"
#include "tools/list_modules.hpp"
#include "tools/module_dump.hpp"
#include "tools/module_reader.hpp"
#include "tools/resolver_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace plk;
    const std::string& path = fuzz::scratch_path(".plk");
    fuzz::write_scratch(path, data, size);
    for (int mode = 0; mode < 3; ++mode) {
        ListingRequest options;
        options.show_dependencies = mode == 0;
        options.show_exports = mode == 1;
        options.show_unresolved = mode == 2;
        options.arguments = {path};
        fuzz::run_quietly([&] { list_modules(options); });
    }
    fuzz::run_quietly([&] {
        ModuleFile module = open_extended_module(path);
        std::vector<std::string> exports;
        for (const ExportName& entry : read_export_names(module)) exports.emplace_back(entry.name);
        std::string text = import_library_text(module_base_name(path), exports);
        if (text.empty()) __builtin_trap();
    });
    fuzz::run_quietly([&] {
        std::string text = module_resolver_text(open_extended_module(path));
        // A fixed frame, then per name (five bytes of table at least) a reference, a table entry
        // and the name, each byte escaped at most fourfold: linear in the module's size.
        if (text.size() > 2000 + 32 * size) __builtin_trap();
    });
    fuzz::run_quietly([&] {
        std::visit(
            [&](const auto& module) {
                // Each stored byte gives a bounded number of characters in either form (an
                // escaped name byte six, a reference of four bytes one line): linear again.
                std::string text = module_dump_text(module, true);
                std::string json = module_dump_json(module, true);
                if (text.size() > 2000 + 16 * size || json.size() > 2000 + 16 * size)
                    __builtin_trap();
            },
            open_module(path));
    });
    return 0;
}
