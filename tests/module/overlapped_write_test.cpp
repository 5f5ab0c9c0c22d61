// The section image written on a thread of its own while the references are grouped: the module
// and the first failure are those of the walk in one step and the writes in file order.
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "module/build_module.hpp"
#include "module_fixture.hpp"

namespace plk::test {
namespace {

constexpr uint32_t section_size = 8u << 20;
constexpr uint32_t reloc_count = 300000;

// A linker output whose image takes a while to write: bytes of no pattern, exports, _init and
// _fini (twice, the last wins) and .bss symbols (the lowest not the first, one behind the
// undefined symbols) mixed among referenced undefined, static and unreferenced symbols.
// `hot` adds one undefined symbol with more absolute references than an entry can count.
CoffBuilder mixed_output(bool hot = false) {
    std::vector<uint8_t> contents(section_size);
    uint64_t state = 99;
    auto next = [&state] {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return static_cast<uint32_t>(state >> 33);
    };
    for (uint8_t& byte : contents) byte = static_cast<uint8_t>(next());
    CoffBuilder b = single_section(contents);
    b.add_symbol(defined(".text", 0, coff::c_stat));
    b.add_symbol(defined(".bss", section_size - 100, coff::c_stat));
    b.add_symbol(defined("_init", 8));
    std::vector<uint32_t> targets;
    for (int k = 0; k < 3000; ++k) {
        std::string name = "_s" + std::to_string(k);
        switch (k % 6) {
            case 0:
                b.add_symbol(defined(name + "_exported", 16u * k));
                break;
            case 1:
                targets.push_back(b.add_symbol(undefined(name + "_imported_by_name")));
                break;
            case 2:
                targets.push_back(b.add_symbol(defined(name, 4u * k)));
                break;
            case 3:
                targets.push_back(
                    b.add_symbol(CoffSymbol{.name = name, .scnum = 0, .sclass = coff::c_stat}));
                break;
            case 4:
                b.add_symbol(undefined(name + "_never_referenced"));
                break;
            default:
                targets.push_back(b.add_symbol(undefined(name)));
                break;
        }
        if (k == 1500) b.add_symbol(defined("_fini", 24));
    }
    if (hot) targets.push_back(b.add_symbol(undefined("_hot")));
    b.add_symbol(defined(".bss", (6u << 20) + 3, coff::c_stat));
    b.add_symbol(defined("_fini", 32));
    b.add_symbol(defined(".bss", (7u << 20), coff::c_stat));
    std::vector<CoffRelocation>& relocs = b.sections[0].relocations;
    for (uint32_t j = 0; j < reloc_count; ++j) {
        uint32_t r = next();
        relocs.push_back(
            {j * 8, targets[r % targets.size()],
             static_cast<uint16_t>(r % 3 == 0 ? coff::reloc_rel32 : coff::reloc_addr32)});
    }
    if (hot) {
        for (uint32_t j = 0; j < 65536; ++j)
            relocs.push_back({4 * j, targets.back(), static_cast<uint16_t>(coff::reloc_addr32)});
    }
    return b;
}

ModuleSettings overlapping_options(const std::string& path) {
    ModuleSettings options = default_options(path);
    options.allow_unresolved = true;
    options.dependency_modules = {"first.plk", "second.plk"};
    options.description = "built in two steps";
    return options;
}

class OverlappedWrite : public InTempDir {};

// The module of the walk in one step, every part written in file order.
std::vector<uint8_t> sequential_module(const CoffBuilder& b, const ModuleSettings& options,
                                       const std::string& path, ModuleTables& tables,
                                       ExtendedModuleHeader& header) {
    ObjectImage image = load_image(b);
    OutputFile output("ruz3iva", path, false);
    header.reloc_count = image.reloc_count;
    header.dependency_count = 2;
    header.section_size = image.section_header.s_size;
    tables = classify_symbols(image, options, header, output);
    std::vector<uint8_t> list = take_relocation_list(image, tables);
    header.reloc_count = static_cast<uint32_t>(list.size() / 4);
    write_extended_module(header, image, shape_fields(image, "ruz3iva"), tables, options, output);
    output.write(list);
    output.write(*options.description);
    output.write_zeros(1);
    output.close();
    return read_file(path);
}

// With 3 workers the defined symbols are walked in shares on threads, whatever the table's size.
class OverlappedWriteWorkers : public InTempDir, public ::testing::WithParamInterface<unsigned> {
  protected:
    void SetUp() override {
        InTempDir::SetUp();
        set_table_workers(GetParam());
    }
    void TearDown() override {
        set_table_workers(0);
        InTempDir::TearDown();
    }
};

TEST_P(OverlappedWriteWorkers, ModuleIsThatOfTheWritesInFileOrder) {
    CoffBuilder b = mixed_output();
    ASSERT_TRUE(write_file("plk_tmp.o", b.build()));
    ModuleSettings options = overlapping_options(dir_.file("m.plk"));
    ASSERT_TRUE(walk_prints_nothing(options));
    std::vector<std::string> linker_words;
    auto exit = run_exit([&] { build_module(options, linker_words); });
    ASSERT_FALSE(exit) << exit->message;
    std::vector<uint8_t> module = read_file(dir_.file("m.plk"));

    ModuleTables tables;
    ExtendedModuleHeader header;
    std::vector<uint8_t> sequential =
        sequential_module(b, options, dir_.file("sequential.plk"), tables, header);
    EXPECT_EQ(tables.bss_start, (6u << 20) + 3);
    EXPECT_EQ(header.init_offset, 8);
    EXPECT_EQ(header.fini_offset, 32);
    EXPECT_GT(header.unresolved_count, 0u);
    ASSERT_GT(module.size(), size_t{6} << 20);
    EXPECT_TRUE(module == sequential);
}

// Shares begin at symbols: every auxiliary entry here reads like an exported symbol, and with
// 10 entries in 3 shares the first cut would fall on one.
TEST_P(OverlappedWriteWorkers, SharesSkipAuxiliaryEntries) {
    CoffBuilder b = single_section(std::vector<uint8_t>(64, 0));
    for (int k = 0; k < 5; ++k) {
        CoffSymbol symbol = defined("_e" + std::to_string(k), 4u * k);
        symbol.numaux = 1;
        symbol.aux_fill = coff::c_ext;  // inline name, section and class of an exported symbol
        b.add_symbol(symbol);
    }
    ObjectImage image = load_image(b);
    ModuleSettings options = overlapping_options(dir_.file("m.plk"));
    OutputFile output("ruz3iva", dir_.file("m.plk"), false);
    ExtendedModuleHeader header;
    ModuleTables tables =
        classify_symbols(image, options, header, output, [](const ModuleTables&) {});
    output.close();
    std::vector<uint8_t> expected;
    for (int k = 0; k < 5; ++k) {
        add_u32(expected, 4u * k);
        for (char c : "_e" + std::to_string(k)) expected.push_back(static_cast<uint8_t>(c));
        expected.push_back(0);
    }
    EXPECT_EQ(header.export_count, 5u);
    EXPECT_EQ(tables.export_table, expected);
}

INSTANTIATE_TEST_SUITE_P(Walk, OverlappedWriteWorkers, ::testing::Values(0u, 3u),
                         [](const auto& info) {
                             return info.param == 0 ? std::string("OneShare")
                                                    : std::string("Shares");
                         });

TEST_F(OverlappedWrite, TooManyReferencesWaitForTheImageAndLeaveNoModule) {
    ASSERT_TRUE(write_file("plk_tmp.o", mixed_output(/*hot=*/true).build()));
    ASSERT_TRUE(write_file(dir_.file("m.plk"), bytes_of("an older module")));
    ModuleSettings options = overlapping_options(dir_.file("m.plk"));
    std::vector<std::string> linker_words;
    ::testing::internal::CaptureStderr();
    auto exit = run_exit([&] { build_module(options, linker_words); });
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, -4);
    EXPECT_EQ(err, "ruz3iva: FATAL ERROR: too many relocations for unresolved symbol `_hot'\n");
    EXPECT_FALSE(dir_.exists("m.plk"));
}

// In two steps the defined symbols are all read before any reference is counted; the failure
// that comes first in symbol order must still be the one reported.
TEST_F(OverlappedWrite, FirstFailureInSymbolOrder) {
    struct Case {
        bool corrupt_first;
        int status;
        std::string message;
    } cases[] = {
        {false, -4, "ruz3iva: FATAL ERROR: too many relocations for unresolved symbol `_hot'\n"},
        {true, -2, "ruz3iva: linker output file `plk_tmp.o' is corrupt\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        CoffBuilder b = single_section(std::vector<uint8_t>(64, 0));
        CoffSymbol broken = defined("_broken", 0);
        broken.force_string_table = true;
        uint32_t broken_index = 0;
        uint32_t hot = 0;
        if (c.corrupt_first) broken_index = b.add_symbol(broken);
        hot = b.add_symbol(undefined("_hot"));
        if (!c.corrupt_first) broken_index = b.add_symbol(broken);
        for (uint32_t j = 0; j < 65536; ++j)
            b.sections[0].relocations.push_back(
                {j, hot, static_cast<uint16_t>(coff::reloc_addr32)});
        std::vector<uint8_t> bytes = b.build();
        FileHeader fh = *read_file_header(bytes, 0);
        set_u32(&bytes[fh.f_symptr + size_t{broken_index} * coff::symbol_size + 4], 0x7FFFFFF0);
        ObjectImage image = load_object_image(LinkerOutput{bytes, fh}, "ruz3iva");

        ModuleSettings options = default_options(dir_.file("m.plk"));
        options.allow_unresolved = true;
        for (std::pair<bool, unsigned> walk : {std::pair{false, 0u}, {true, 0u}, {true, 4u}}) {
            const bool two_steps = walk.first;
            SCOPED_TRACE(two_steps);
            SCOPED_TRACE(walk.second);
            set_table_workers(walk.second);
            ExtendedModuleHeader header;
            OutputFile output("ruz3iva", dir_.file("m.plk"), true);
            bool defined_done = false;
            ::testing::internal::CaptureStderr();
            auto exit = run_exit([&] {
                if (two_steps)
                    classify_symbols(image, options, header, output,
                                     [&](const ModuleTables&) { defined_done = true; });
                else
                    classify_symbols(image, options, header, output);
            });
            ::testing::internal::GetCapturedStderr();
            set_table_workers(0);
            reset_cleanup_state();
            ASSERT_TRUE(exit);
            EXPECT_EQ(exit->status, c.status);
            EXPECT_EQ(exit->message, c.message);
            // A corrupt name anywhere means the image is never started.
            EXPECT_FALSE(defined_done);
            EXPECT_FALSE(dir_.exists("m.plk"));
        }
    }
}

}  // namespace
}  // namespace plk::test
