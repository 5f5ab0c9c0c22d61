// Large linker outputs: the relocation passes shared out over threads give the bytes of one pass,
// and the module's blocks reserved up front never show in its size.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "module/classify.hpp"
#include "module_fixture.hpp"

namespace plk::test {
namespace {

constexpr uint16_t addr32 = coff::reloc_addr32;
constexpr uint16_t rel32 = coff::reloc_rel32;

// A linker output with `reloc_count` relocations over a few hundred symbols of every kind the
// walk tells apart, referenced in an order of no pattern.
struct LargeOutput {
    CoffBuilder builder = single_section(std::vector<uint8_t>(4096, 0x90));
    std::vector<uint32_t> recorded;  // the undefined symbols the walk records when referenced
    std::vector<std::string> recorded_names;
};

LargeOutput large_output(uint32_t reloc_count) {
    LargeOutput out;
    CoffBuilder& b = out.builder;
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
                out.recorded.push_back(targets.back());
                out.recorded_names.push_back(name);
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
                out.recorded.push_back(targets.back());
                out.recorded_names.push_back(name + "_with_a_long_name");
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
    return out;
}

struct Walked {
    ModuleTables tables;
    ExtendedModuleHeader header;
    std::vector<uint8_t> relocation_list;
};

Walked walk(const ObjectImage& image, unsigned workers) {
    TempDir dir;
    ModuleSettings options = default_options(dir.file("m.plk"));
    options.allow_unresolved = true;
    OutputFile output(options.program_name, *options.output_path, true);
    set_table_workers(workers);
    Walked result;
    result.tables = classify_symbols(image, options, result.header, output);
    set_table_workers(0);
    // The list made in the walk's passes against the one the consumed marks give.
    std::vector<uint8_t> from_marks = kept_relocation_list(image, result.tables);
    result.relocation_list = take_relocation_list(image, result.tables);
    EXPECT_EQ(result.relocation_list, from_marks);
    output.close();
    reset_cleanup_state();
    return result;
}

// The unresolved table and relocation list built the plain way from the builder's relocations.
void expect_matches_plain_reading(const LargeOutput& out, const Walked& walked) {
    const std::vector<CoffRelocation>& relocs = out.builder.sections[0].relocations;
    std::map<uint32_t, std::vector<uint32_t>> relative;
    std::map<uint32_t, std::vector<uint32_t>> absolute;
    std::map<uint32_t, bool> is_recorded;
    for (uint32_t s : out.recorded) is_recorded[s] = true;
    std::vector<uint8_t> list;
    for (const CoffRelocation& r : relocs) {
        if (is_recorded.count(r.symndx))
            (r.type == rel32 ? relative : absolute)[r.symndx].push_back(r.vaddr);
        else if (r.type != rel32 && r.symndx != 0xFFFFFFFF)
            add_u32(list, r.vaddr);
    }
    std::vector<uint8_t> table;
    uint32_t entries = 0;
    for (size_t k = 0; k < out.recorded.size(); ++k) {
        uint32_t s = out.recorded[k];
        if (relative[s].empty() && absolute[s].empty()) continue;  // nothing refers to it
        ++entries;
        add_u16(table, static_cast<uint16_t>(relative[s].size()));
        add_u16(table, static_cast<uint16_t>(absolute[s].size()));
        table.insert(table.end(), out.recorded_names[k].begin(), out.recorded_names[k].end());
        table.push_back(0);
        for (uint32_t v : relative[s]) add_u32(table, v);
        for (auto v = absolute[s].rbegin(); v != absolute[s].rend(); ++v) add_u32(table, *v);
    }
    EXPECT_EQ(walked.header.unresolved_count, entries);
    EXPECT_TRUE(walked.tables.unresolved_table == table);
    EXPECT_TRUE(walked.relocation_list == list);
}

TEST(LargeModule, SharedRelocationPassesGiveTheBytesOfOnePass) {
    LargeOutput out = large_output(300000);
    ObjectImage image = load_image(out.builder);
    ASSERT_EQ(image.reloc_count, 300000u);
    Walked one = walk(image, 1);
    expect_matches_plain_reading(out, one);
    // The default takes the shared path on a table this large; 3 splits it unevenly.
    for (unsigned workers : {0u, 3u, 4u}) {
        SCOPED_TRACE(workers);
        Walked shared = walk(image, workers);
        EXPECT_TRUE(shared.tables.unresolved_table == one.tables.unresolved_table);
        EXPECT_TRUE(shared.tables.export_table == one.tables.export_table);
        EXPECT_TRUE(shared.relocation_list == one.relocation_list);
        EXPECT_EQ(shared.header.unresolved_count, one.header.unresolved_count);
        EXPECT_TRUE(shared.tables.consumed_symbols == one.tables.consumed_symbols);
    }
}

TEST(LargeModule, MoreSharesThanRelocationsAndNone) {
    for (uint32_t count : {0u, 1u, 5u}) {
        SCOPED_TRACE(count);
        LargeOutput out = large_output(count);
        ObjectImage image = load_image(out.builder);
        expect_matches_plain_reading(out, walk(image, 4));
    }
}

TEST(LargeModule, TooManyReferencesFoundBySharedPassesEndTheRun) {
    CoffBuilder b = single_section(std::vector<uint8_t>(64, 0));
    uint32_t s = b.add_symbol(undefined("_hot"));
    for (uint32_t j = 0; j < 65536; ++j) b.sections[0].relocations.push_back({j, s, addr32});
    ObjectImage image = load_image(b);
    TempDir dir;
    ModuleSettings options = default_options(dir.file("m.plk"));
    options.allow_unresolved = true;
    OutputFile output(options.program_name, *options.output_path, true);
    ExtendedModuleHeader header;
    set_table_workers(4);
    ::testing::internal::CaptureStderr();
    std::optional<RunExit> exit =
        run_exit([&] { classify_symbols(image, options, header, output); });
    std::string err = ::testing::internal::GetCapturedStderr();
    set_table_workers(0);
    reset_cleanup_state();
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->status & 0xFF, status_fatal & 0xFF);
    EXPECT_EQ(err, "ruz3iva: FATAL ERROR: too many relocations for unresolved symbol `_hot'\n");
    EXPECT_FALSE(dir.exists("m.plk"));
}

TEST(LargeModule, ReservedBlocksNeverLengthenTheFile) {
    TempDir dir;
    const std::string path = dir.file("m.plk");
    {
        OutputFile output("ruz3iva", path, false);
        output.reserve(1 << 20);  // more than is written
        output.write(bytes_of("PLK1"));
        output.write_zeros(3);
        output.close();
    }
    EXPECT_EQ(read_file(path), (std::vector<uint8_t>{'P', 'L', 'K', '1', 0, 0, 0}));
    // A device is written to but gets no blocks.
    OutputFile null_output("ruz3iva", "/dev/null", false);
    null_output.reserve(1 << 20);
    null_output.write(bytes_of("x"));
    null_output.close();
}

}  // namespace
}  // namespace plk::test
