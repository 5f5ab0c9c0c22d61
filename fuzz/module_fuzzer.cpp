// An existing module, read for every listing mode, for an import library's text, for the
// resolver's C text and for plkdump's two forms. Each execution takes one of these paths, picked
// by the input's size, so the bytes the readers see stay the corpus's own.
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
    enum class Path {
        dependencies,
        exports,
        unresolved,
        import_text,
        resolver,
        dump_text,
        dump_json
    };
    constexpr size_t path_count = size_t(Path::dump_json) + 1;
    const Path path_taken = Path(size % path_count);
    if (path_taken <= Path::unresolved) {
        ListingRequest options;
        options.show_dependencies = path_taken == Path::dependencies;
        options.show_exports = path_taken == Path::exports;
        options.show_unresolved = path_taken == Path::unresolved;
        options.arguments = {path};
        fuzz::run_quietly([&] { list_modules(options); });
    }
    if (path_taken == Path::import_text)
        fuzz::run_quietly([&] {
            ModuleFile module = open_extended_module(path);
            std::vector<std::string> exports;
            for (const ExportName& entry : read_export_names(module))
                exports.emplace_back(entry.name);
            std::string text = import_library_text(module_base_name(path), exports);
            if (text.empty()) __builtin_trap();
        });
    if (path_taken == Path::resolver)
        fuzz::run_quietly([&] {
            std::string text = module_resolver_text(open_extended_module(path));
            // A fixed frame, then per name (five bytes of table at least) a reference, a table
            // entry and the name, each byte escaped at most fourfold: linear in the module's size.
            if (text.size() > 2000 + 32 * size) __builtin_trap();
        });
    if (path_taken >= Path::dump_text)
        fuzz::run_quietly([&] {
            std::visit(
                [&](const auto& module) {
                    // Each stored byte gives a bounded number of characters in either form (an
                    // escaped name byte six, a reference of four bytes one line): linear again.
                    const std::string text = path_taken == Path::dump_text
                                                 ? module_dump_text(module, true)
                                                 : module_dump_json(module, true);
                    if (text.size() > 2000 + 16 * size) __builtin_trap();
                },
                open_module(path));
        });
    return 0;
}
