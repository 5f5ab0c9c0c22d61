// Large linker outputs: the relocation passes shared out over threads give the bytes of one pass,
// and the module's blocks reserved up front never show in its size.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "module/symbol_walk.hpp"
#include "module_fixture.hpp"
#include "module_reference.hpp"
#include "support/output_file.hpp"

namespace plk::test {
namespace {

constexpr uint16_t addr32 = coff::reloc_addr32;
constexpr uint16_t rel32 = coff::reloc_rel32;

// A linker output with `reloc_count` relocations over a few hundred symbols of every kind the
// walk tells apart, referenced in an order of no pattern.
CoffBuilder large_output(uint32_t reloc_count) {
    CoffBuilder b = single_section(std::vector<uint8_t>(4096, 0x90));
    std::vector<uint32_t> targets;
    for (int k = 0; k < 400; ++k) {
        std::string name = "_sym" + std::to_string(k);
        switch (k % 8) {
            case 0:  // defined: its references stay in the relocation list
                targets.push_back(b.add_symbol(defined(name, 16u * k)));
                break;
            case 1:  // undefined, with an auxiliary entry whose index is referenced too
                targets.push_back(b.add_symbol(
                    CoffSymbol{.name = name, .scnum = 0, .sclass = coff::c_ext, .numaux = 1}));
                targets.push_back(targets.back() + 1);
                break;
            case 2:  // undefined but static: never recorded
                targets.push_back(
                    b.add_symbol(CoffSymbol{.name = name, .scnum = 0, .sclass = coff::c_stat}));
                break;
            case 3:  // undefined without a name: never recorded
                targets.push_back(b.add_symbol(CoffSymbol{
                    .name = "", .scnum = 0, .sclass = coff::c_ext, .force_string_table = true}));
                break;
            default:  // undefined, long names in the string table
                targets.push_back(b.add_symbol(undefined(name + "_with_a_long_name")));
                break;
        }
    }
    const uint32_t symbols = b.next_index();
    targets.push_back(symbols + 7);  // outside the table
    targets.push_back(0xFFFFFFFF);   // already marked consumed
    uint64_t state = 12345;
    std::vector<CoffRelocation>& relocs = b.sections[0].relocations;
    relocs.reserve(reloc_count);
    for (uint32_t j = 0; j < reloc_count; ++j) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        uint32_t target = targets[(state >> 33) % targets.size()];
        uint16_t type = (state >> 20) % 3 == 0 ? rel32 : ((state >> 24) % 5 == 0 ? 7 : addr32);
        relocs.push_back(CoffRelocation{static_cast<uint32_t>(j * 4), target, type});
    }
    return b;
}

struct Walked {
    ModuleTables tables;
};

Walked walk(const ObjectImage& image, unsigned workers) {
    TempDir dir;
    ModuleSettings options = default_options(dir.file("m.plk"));
    options.allow_unresolved = true;
    ScopedTableWorkers guard(workers);
    Walked result;
    result.tables = walk_symbols(image, options);
    reset_cleanup_state();
    return result;
}

// The unresolved table and relocation list of the reference answer.
void expect_matches_reference(const CoffBuilder& output, const Walked& walked) {
    ModuleSettings options;
    options.allow_unresolved = true;
    ExpectedModule expected = expected_module(output, options);
    EXPECT_EQ(walked.tables.unresolved_count, expected.unresolved.size());
    EXPECT_TRUE(walked.tables.unresolved_table == unresolved_table_bytes(expected.unresolved));
    EXPECT_TRUE(std::ranges::equal(walked.tables.relocation_list,
                                   relocation_list_bytes(expected.relocations)));
}

TEST(LargeModule, SharedRelocationPassesGiveTheBytesOfOnePass) {
    CoffBuilder out = large_output(300000);
    ObjectImage image = load_image(out);
    ASSERT_EQ(image.reloc_count, 300000u);
    Walked one = walk(image, 1);
    expect_matches_reference(out, one);
    // The default takes the shared path on a table this large; 3 splits it unevenly.
    for (unsigned workers : {0u, 3u, 4u}) {
        SCOPED_TRACE(workers);
        Walked shared = walk(image, workers);
        EXPECT_TRUE(shared.tables.unresolved_table == one.tables.unresolved_table);
        EXPECT_TRUE(shared.tables.export_table == one.tables.export_table);
        EXPECT_TRUE(shared.tables.relocation_list == one.tables.relocation_list);
        EXPECT_EQ(shared.tables.unresolved_count, one.tables.unresolved_count);
    }
}

TEST(LargeModule, MoreSharesThanRelocationsAndNone) {
    for (uint32_t count : {0u, 1u, 5u}) {
        SCOPED_TRACE(count);
        CoffBuilder out = large_output(count);
        ObjectImage image = load_image(out);
        expect_matches_reference(out, walk(image, 4));
    }
}

// Every relocation names a candidate, so that the references kept between the passes fill each
// share's room from both ends to the last place; a share that begins or ends with either kind.
TEST(LargeModule, ReferencesOnlyToUndefinedSymbolsFillEveryShare) {
    for (int first_relative = 0; first_relative < 2; ++first_relative) {
        CoffBuilder out = single_section(std::vector<uint8_t>(4096, 0x90));
        const uint32_t a = out.add_symbol(undefined("_a"));
        const uint32_t b = out.add_symbol(undefined("_b"));
        for (uint32_t j = 0; j < 7; ++j) {
            const bool relative = (j % 2 == 0) == (first_relative == 1);
            out.sections[0].relocations.push_back(
                CoffRelocation{j * 4, j % 3 == 0 ? a : b, relative ? rel32 : addr32});
        }
        ObjectImage image = load_image(out);
        for (unsigned workers : {1u, 3u, 7u}) {
            SCOPED_TRACE(testing::Message() << first_relative << " " << workers);
            expect_matches_reference(out, walk(image, workers));
        }
    }
}

TEST(LargeModule, ReservedBlocksNeverLengthenTheFile) {
    TempDir dir;
    const std::string path = dir.file("m.plk");
    {
        OutputFile output(path, false);
        output.reserve(1 << 20);  // more than is written
        output.write(bytes_of("PLK1"));
        output.write_zeros(3);
        output.close();
    }
    EXPECT_EQ(read_file(path), (std::vector<uint8_t>{'P', 'L', 'K', '1', 0, 0, 0}));
    // A device is written to but gets no blocks.
    OutputFile null_output("/dev/null", false);
    null_output.reserve(1 << 20);
    null_output.write(bytes_of("x"));
    null_output.close();
}

}  // namespace
}  // namespace plk::test
