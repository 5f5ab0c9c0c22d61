// The section image written on a thread of its own while the references are grouped: the module
// holds what the linker output gives, and the first failure is that of the walk in one step.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <utility>

#include "module/build_module.hpp"
#include "module_fixture.hpp"
#include "module_reference.hpp"
#include "support/output_file.hpp"
#include "testlib/captured_output.hpp"

namespace plk::test {
namespace {

constexpr uint32_t section_size = 8u << 20;
constexpr uint32_t reloc_count = 300000;

// A linker output whose image takes a while to write: bytes of no pattern, exports, _init and
// _fini (twice, the last wins) and .bss symbols (the lowest not the first, one behind the
// undefined symbols) mixed among referenced undefined, static and unreferenced symbols.
CoffBuilder mixed_output() {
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

// With 3 workers the defined symbols are walked in shares on threads, whatever the table's size.
class OverlappedWriteWorkers : public InTempDir, public ::testing::WithParamInterface<unsigned> {
  protected:
    void SetUp() override {
        InTempDir::SetUp();
        workers_.emplace(GetParam());
    }
    void TearDown() override {
        workers_.reset();
        InTempDir::TearDown();
    }

  private:
    std::optional<ScopedTableWorkers> workers_;
};

// The module written with its image on a thread of its own, taken apart by the test library's
// parser, holds what the linker output gives, part by part.
TEST_P(OverlappedWriteWorkers, ModuleHoldsWhatTheLinkerOutputGives) {
    CoffBuilder b = mixed_output();
    ASSERT_TRUE(write_file("plk_tmp.o", b.build()));
    ModuleSettings options = overlapping_options(dir_.file("m.plk"));
    std::vector<std::string> linker_words;
    auto exit = run_exit([&] { build_module(options, linker_words); });
    ASSERT_FALSE(exit) << exit->message;
    std::vector<uint8_t> bytes = read_file(dir_.file("m.plk"));
    ASSERT_GT(bytes.size(), size_t{6} << 20);

    ExpectedModule expected = expected_module(b, options);
    EXPECT_EQ(expected.section_file_size, (6u << 20) + 3) << "the lowest .bss, not the first";
    EXPECT_EQ(expected.init_offset, 8);
    EXPECT_EQ(expected.fini_offset, 32) << "the last _fini";
    EXPECT_FALSE(expected.unresolved.empty());
    expect_module_is(parse_extended_module(bytes), expected);
}

// An image this large goes out in pieces read from plk_tmp.o rather than from the mapping: the
// pieces, filled by one thread or two, land in order and whole, the last one short.
TEST_P(OverlappedWriteWorkers, LargeImageReadInPiecesHoldsTheLinkerOutputsBytes) {
    std::vector<uint8_t> contents((40u << 20) + 12345);
    uint64_t state = 7;
    for (size_t at = 0; at + 8 <= contents.size(); at += 8) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        std::memcpy(&contents[at], &state, 8);
    }
    CoffBuilder b = single_section(contents);
    b.add_symbol(defined("_first", 0));
    const uint32_t away = b.add_symbol(undefined("_away"));
    b.sections[0].relocations = {{16, away, coff::reloc_addr32}, {(40u << 20) + 4, 0, 6}};
    ASSERT_TRUE(write_file("plk_tmp.o", b.build()));
    ModuleSettings options = overlapping_options(dir_.file("m.plk"));
    auto exit = run_exit([&] { build_module(options, {}); });
    ASSERT_FALSE(exit) << exit->message;
    expect_module_is(parse_extended_module(read_file(dir_.file("m.plk"))),
                     expected_module(b, options));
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
    ModuleTables tables = walk_symbols(image, options);
    std::vector<uint8_t> expected;
    for (int k = 0; k < 5; ++k) {
        add_u32(expected, 4u * k);
        for (char c : "_e" + std::to_string(k)) expected.push_back(static_cast<uint8_t>(c));
        expected.push_back(0);
    }
    EXPECT_EQ(tables.export_count, 5u);
    EXPECT_EQ(tables.export_table, expected);
}

INSTANTIATE_TEST_SUITE_P(Walk, OverlappedWriteWorkers, ::testing::Values(0u, 3u),
                         [](const auto& info) {
                             return info.param == 0 ? std::string("OneShare")
                                                    : std::string("Shares");
                         });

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
        FileHeader fh = *record_at<FileHeader>(bytes, 0);
        set_u32(&bytes[fh.f_symptr + size_t{broken_index} * coff::symbol_size + 4], 0x7FFFFFF0);
        ObjectImage image = load_object_image(linker_output(bytes, fh));

        ModuleSettings options = default_options(dir_.file("m.plk"));
        options.allow_unresolved = true;
        // The walk alone, and the whole build, whose image would go out on a thread of its own.
        for (std::pair<bool, unsigned> walk : {std::pair{false, 0u}, {true, 0u}, {true, 4u}}) {
            const bool build = walk.first;
            SCOPED_TRACE(build);
            SCOPED_TRACE(walk.second);
            ScopedTableWorkers workers(walk.second);
            OutputFile output(dir_.file("m.plk"), true);
            CapturedOutput quiet(stderr);
            auto exit = run_exit([&] {
                if (build)
                    write_module(image, options, output);
                else
                    walk_symbols(image, options);
            });
            quiet.text();
            if (exit) output.abandon();  // what the module's owner does on a failed walk
            reset_cleanup_state();
            ASSERT_TRUE(exit);
            EXPECT_EQ(exit->status, c.status);
            EXPECT_EQ(exit->message, c.message);
            EXPECT_FALSE(dir_.exists("m.plk"));
        }
    }
}

}  // namespace
}  // namespace plk::test
