// A linker output from its first byte: start-up choice, loading, the symbol walk and both
// writers, for a few sets of options.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "coff/object_image.hpp"
#include "coff/startup_selection.hpp"
#include "driver/temp_files.hpp"
#include "fuzz_support.hpp"
#include "module/build_module.hpp"

namespace {

using namespace plk;

constexpr uint32_t unstored_limit = 1 << 20;

std::vector<BuildOptions> option_sets() {
    std::vector<BuildOptions> sets(4);
    for (BuildOptions& options : sets) options.program_name = "ruz3iva";
    // Everything allowed, verbose, filters, a dependency and a description.
    sets[0].allow_unresolved = true;
    sets[0].verbose = true;
    sets[0].export_prefixes = {"_", "f"};
    sets[0].exclude_prefixes = {"_x"};
    sets[0].dependency_modules = {"dep.plk", ""};
    sets[0].description = "fuzz";
    // The defaults: unresolved symbols are errors.
    // Legacy: one symbol.
    sets[2].legacy_mode = true;
    sets[2].program_name = "derure";
    sets[2].export_prefixes = {"_main"};
    sets[3].legacy_mode = true;
    sets[3].allow_unresolved = true;
    return sets;
}

void build(const LinkerOutput& linked, const BuildOptions& options) {
    // A device: the writers' bytes go nowhere and the file is never removed.
    OutputFile output(options.program_name, "/dev/null", /*partial=*/false);
    write_module(load_object_image(linked, options.program_name), options, output);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<BuildOptions> sets = option_sets();
    std::vector<uint8_t> bytes(data, data + size);
    std::optional<FileHeader> header = read_file_header(bytes, 0);
    if (!header) return 0;
    // Unstored contents (s_scnptr 0) are made as zeros of s_size bytes: a 4 GB .bss is a valid
    // request that only costs time and memory, so inputs keep it small.
    std::optional<SectionHeader> section =
        read_section_header(bytes, file_header_size + size_t{header->f_opthdr});
    if (section && section->s_scnptr == 0 && section->s_size > unstored_limit) return 0;
    LinkerOutput linked{std::move(bytes), *header};
    for (int frames : {0, 1})
        fuzz::run_quietly([&] {
            choose_startup_variants(
                linked, [frames] { return frames; }, "ruz3iva");
        });
    for (const BuildOptions& options : sets) {
        fuzz::run_quietly([&] { build(linked, options); });
        reset_cleanup_state();
    }
    return 0;
}
