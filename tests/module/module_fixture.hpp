// Shared pieces of the module tests: symbols for the COFF builder, its objects loaded as the
// tool loads a linker output, options, runs that may end.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "coff/coff_records.hpp"
#include "coff/object_image.hpp"
#include "module/module_settings.hpp"
#include "module/relocation_groups.hpp"
#include "module/symbol_records.hpp"
#include "module/symbol_walk.hpp"
#include "module/table_workers.hpp"
#include "support/cleanup_registry.hpp"
#include "support/failure.hpp"
#include "support/worker_threads.hpp"
#include "testlib/coff_builder.hpp"
#include "testlib/le_bytes.hpp"
#include "testlib/process.hpp"
#include "testlib/run_exit.hpp"

namespace plk::test {

inline CoffSymbol defined(const std::string& name, uint32_t value, uint8_t sclass = coff::c_ext) {
    return CoffSymbol{.name = name, .value = value, .scnum = 1, .sclass = sclass};
}

inline CoffSymbol undefined(const std::string& name) {
    return CoffSymbol{.name = name, .value = 0, .scnum = 0, .sclass = coff::c_ext};
}

inline ObjectImage load_image(const CoffBuilder& builder) {
    std::vector<uint8_t> bytes = builder.build();
    FileHeader header = *record_at<FileHeader>(bytes, 0);
    return load_object_image(linker_output(std::move(bytes), header));
}

// The symbol walk's steps as the build takes them, without the fields' shape and the writing.
inline ModuleTables walk_symbols(const ObjectImage& image, const ModuleSettings& options) {
    const SymbolRecords records(image);
    SymbolWalk walk = walk_defined_symbols(image, records, options);
    RelocationGroups groups(image, records);
    take_undefined_symbols(walk, image, groups, options);
    return finish_walk(std::move(walk), groups, options);
}

inline ModuleSettings default_options(const std::string& output_path) {
    ModuleSettings options;
    options.output_path = output_path;
    return options;
}

// The passes over tables cut into `count` shares (ThreadUse::pass_shares) for the guard's
// lifetime, helpers as they were.
class ScopedTableWorkers : public ThreadLimit {
  public:
    explicit ScopedTableWorkers(unsigned count)
        : ThreadLimit({.threads = ThreadLimit::current().threads, .pass_shares = count}) {}
};

inline std::vector<uint8_t> bytes_of(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace plk::test
