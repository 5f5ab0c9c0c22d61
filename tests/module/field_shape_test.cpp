// Relocated fields brought to the module's shape: PE-flavour linker output against the values the
// module must store, classic output left as it is, absolute symbols in both, and the refusals.
#include "module/field_shape.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "module/build_module.hpp"
#include "module/symbol_records.hpp"
#include "module_fixture.hpp"
#include "testlib/captured_output.hpp"
#include "testlib/toolchain.hpp"

namespace plk::test {
namespace {

constexpr uint32_t pe_flags = 0xE0300060;  // as the PE linker marks the section (code, data)
constexpr uint32_t classic_flags = 0x20;   // STYP_TEXT

uint32_t word_at(const std::vector<uint8_t>& bytes, size_t at) {
    return get_u32(bytes.data() + at);
}

// A linker output with one of each kind of reference, its fields as the linker left them:
//   0x04 ADDR32 _data (0x30), addend 4        0x0c REL32 _func (0x20), addend 0
//   0x14 REL32 _ext (undefined), addend 0     0x1c ADDR32 _ext, addend 8
//   0x24 ADDR32 _K (absolute, 0x1234), addend 2
//   0x28 ADDR32 the section symbol .data (0x30), addend 0
struct Sample {
    CoffBuilder builder = single_section(std::vector<uint8_t>(64, 0x90));
    uint32_t data_section = 0, func = 0, data = 0, ext = 0, k = 0;

    explicit Sample(uint32_t flags) {
        builder.sections[0].flags = flags;
        builder.add_symbol(
            CoffSymbol{.name = ".text", .scnum = 1, .sclass = coff::c_stat, .numaux = 1});
        data_section = builder.add_symbol(defined(".data", 0x30, coff::c_stat));
        func = builder.add_symbol(defined("_func", 0x20));
        data = builder.add_symbol(defined("_data", 0x30));
        ext = builder.add_symbol(undefined("_ext"));
        k = builder.add_symbol(CoffSymbol{.name = "_K", .value = 0x1234, .scnum = -1});
        field(0x04, 4, data, coff::reloc_addr32);
        field(0x0c, 0, func, coff::reloc_rel32);
        field(0x14, 0, ext, coff::reloc_rel32);
        field(0x1c, 8, ext, coff::reloc_addr32);
        field(0x24, 2, k, coff::reloc_addr32);
        field(0x28, 0, data_section, coff::reloc_addr32);
    }
    void field(uint32_t at, uint32_t stored, uint32_t symbol, uint16_t type) {
        set_u32(builder.sections[0].contents.data() + at, stored);
        builder.sections[0].relocations.push_back({at, symbol, type});
    }
};

// The whole section image as the module stores it.
std::vector<uint8_t> shaped(const ObjectImage& image, const FieldShape& shape) {
    std::vector<uint8_t> out(image.section_bytes.size());
    copy_shaped(image.section_bytes, shape, 0, out);
    return out;
}

struct Built {
    std::optional<RunExit> exit;
    std::string err;
    std::vector<uint8_t> bytes;
};

// The module file written from the linker output; the module's bytes, if it was written.
Built build(const CoffBuilder& builder, const std::function<void(ModuleSettings&)>& adjust = {}) {
    TempDir dir;
    ModuleSettings options = default_options(dir.file("m.plk"));
    options.allow_unresolved = true;
    if (adjust) adjust(options);
    std::vector<uint8_t> bytes = builder.build();
    const FileHeader header = *record_at<FileHeader>(bytes, 0);
    Built built;
    CapturedOutput captured_err(stderr);
    built.exit =
        run_exit([&] { write_module_file(linker_output(std::move(bytes), header), options); });
    built.err = captured_err.text();
    reset_cleanup_state();
    if (dir.exists("m.plk")) built.bytes = read_file(dir.file("m.plk"));
    return built;
}

TEST(FieldShape, PeFieldsGetTheModulesValues) {
    Sample sample(pe_flags);
    ObjectImage image = load_image(sample.builder);
    const std::vector<uint8_t> before(image.section_bytes.begin(), image.section_bytes.end());
    FieldShape shape = shape_fields(image, SymbolRecords(image));
    std::vector<uint8_t> image_bytes = shaped(image, shape);
    struct Field {
        uint32_t at, value;
    } fields[] = {
        {0x04, 0x34},                      // += S
        {0x0c, 0x20 - (0x0c + 4)},         // += S - (P + 4): resolved
        {0x14, uint32_t(0) - (0x14 + 4)},  // -= P + 4
        {0x1c, 8},                         // unchanged
        {0x24, 0x1236},                    // an absolute symbol's value, += S
        {0x28, 0x30},                      // section symbols are symbols like any other
    };
    for (const Field& f : fields) EXPECT_EQ(word_at(image_bytes, f.at), f.value) << f.at;
    // Every other byte as stored, and the linker output itself untouched.
    for (size_t at = 0; at < before.size(); ++at) {
        bool in_field = std::any_of(std::begin(fields), std::end(fields),
                                    [&](const Field& f) { return at >= f.at && at < f.at + 4; });
        if (!in_field) {
            EXPECT_EQ(image_bytes[at], before[at]) << at;
        }
    }
    EXPECT_TRUE(std::equal(before.begin(), before.end(), image.section_bytes.begin()));
}

// The module's tables do not depend on the flavour; only the image does.
TEST(FieldShape, ModulesOfBothFlavours) {
    for (uint32_t flags : {pe_flags, classic_flags}) {
        SCOPED_TRACE(flags);
        Sample sample(flags);
        Built built = build(sample.builder);
        ASSERT_FALSE(built.exit) << built.exit->message;
        EXPECT_EQ(built.err, "ruz3iva: warning: absolute symbol `_K' is not exported\n");
        ParsedModule m = parse_extended_module(built.bytes);
        std::vector<std::string> exports;
        for (const ParsedExport& e : m.exports) exports.push_back(e.name);
        EXPECT_EQ(exports, (std::vector<std::string>{"_func", "_data"}));
        // Neither the PC-relative reference inside the module nor the absolute symbol's.
        EXPECT_EQ(m.relocations, (std::vector<uint32_t>{0x04, 0x28}));
        ASSERT_EQ(m.unresolved.size(), 1u);
        EXPECT_EQ(m.unresolved[0].relative, std::vector<uint32_t>{0x14});
        EXPECT_EQ(m.unresolved[0].absolute, std::vector<uint32_t>{0x1c});
        const std::vector<uint8_t>& stored = sample.builder.sections[0].contents;
        if (flags == classic_flags) {
            EXPECT_EQ(m.image, stored) << "classic output is stored as it is";
        } else {
            EXPECT_EQ(word_at(m.image, 0x04), 0x34u);
        }
    }
}

// The image goes out on a thread of its own when the walk prints nothing, else in file order;
// both carry the same fields, and so does a legacy module.
TEST(FieldShape, EveryWriterStoresTheShapedImage) {
    Sample sample(pe_flags);
    ObjectImage image = load_image(sample.builder);
    std::vector<uint8_t> expected = shaped(image, shape_fields(image, SymbolRecords(image)));
    for (bool verbose : {false, true}) {
        CapturedOutput quiet(stdout);
        Built built = build(sample.builder, [&](ModuleSettings& o) { o.verbose = verbose; });
        quiet.text();
        ASSERT_FALSE(built.exit) << built.exit->message;
        EXPECT_EQ(parse_extended_module(built.bytes).image, expected) << verbose;
    }
    CoffBuilder legacy = sample.builder;
    legacy.sections[0].relocations.erase(legacy.sections[0].relocations.begin() + 2,
                                         legacy.sections[0].relocations.begin() + 4);
    ObjectImage legacy_image = load_image(legacy);
    std::vector<uint8_t> legacy_expected =
        shaped(legacy_image, shape_fields(legacy_image, SymbolRecords(legacy_image)));
    Built built = build(legacy, [](ModuleSettings& o) {
        o.legacy_mode = true;
        o.allow_unresolved = false;
        o.export_prefixes = {"_func"};
    });
    ASSERT_FALSE(built.exit) << built.exit->message;
    ASSERT_EQ(built.bytes.size(), 16 + 64 + 2 * 4u);
    EXPECT_EQ(std::vector<uint8_t>(built.bytes.begin() + 16, built.bytes.begin() + 80),
              legacy_expected);
}

// A field with several relocations gets all of them, however the table orders them; fields that
// overlap get theirs one after another in order of offset.
TEST(FieldShape, FieldsOutOfOrderAndOverlapping) {
    struct Reloc {
        uint32_t at;
        uint16_t type;
    };
    struct Case {
        const char* what;
        std::vector<Reloc> relocations;
    } cases[] = {
        {"in order",
         {{0x08, coff::reloc_addr32}, {0x10, coff::reloc_rel32}, {0x18, coff::reloc_addr32}}},
        {"out of order",
         {{0x18, coff::reloc_addr32}, {0x08, coff::reloc_addr32}, {0x10, coff::reloc_rel32}}},
        {"one field twice",
         {{0x10, coff::reloc_addr32}, {0x08, coff::reloc_addr32}, {0x10, coff::reloc_addr32}}},
        {"overlapping",
         {{0x0a, coff::reloc_addr32}, {0x08, coff::reloc_rel32}, {0x0c, coff::reloc_addr32}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CoffBuilder b = single_section(std::vector<uint8_t>(32, 0));
        b.sections[0].flags = pe_flags;
        for (size_t i = 0; i < 32; ++i) b.sections[0].contents[i] = static_cast<uint8_t>(i * 37);
        uint32_t target = b.add_symbol(defined("_target", 0x01020304));
        for (const Reloc& r : c.relocations)
            b.sections[0].relocations.push_back({r.at, target, r.type});
        // The adjustments one after another on a copy, in order of offset.
        std::vector<Reloc> sorted = c.relocations;
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const Reloc& x, const Reloc& y) { return x.at < y.at; });
        std::vector<uint8_t> expected = b.sections[0].contents;
        for (const Reloc& r : sorted) {
            uint32_t adjustment =
                r.type == coff::reloc_addr32 ? 0x01020304u : 0x01020304u - (r.at + 4);
            set_u32(expected.data() + r.at, get_u32(expected.data() + r.at) + adjustment);
        }
        ObjectImage image = load_image(b);
        // Cut into shares, the same patches as in one pass.
        std::optional<ScopedTableWorkers> workers(3);
        EXPECT_EQ(shaped(image, shape_fields(image, SymbolRecords(image))), expected);
        workers.emplace(1);
        FieldShape shape = shape_fields(image, SymbolRecords(image));
        workers.reset();
        EXPECT_EQ(shaped(image, shape), expected);
        // Copied in pieces that cut fields, the same bytes.
        for (size_t piece : {1u, 3u, 5u, 7u}) {
            std::vector<uint8_t> pieces(32);
            for (size_t at = 0; at < 32; at += piece)
                copy_shaped(image.section_bytes, shape, at,
                            std::span(pieces).subspan(at, std::min(piece, 32 - at)));
            EXPECT_EQ(pieces, expected) << piece;
        }
    }
}

// Out of order over several pieces: fields scattered at random (some overlap), a run of fields
// a byte apart across every edge between pieces, one run three bytes apart through a whole piece
// and across two edges, a field given twice, fields against the section's end. In one share and
// in several, copied whole, from every piece's edge and in pieces that cut the fields anywhere,
// and written by every writer: the adjustments one after another on a copy, in order of offset.
TEST(FieldShape, OutOfOrderAcrossPieces) {
    const size_t size = (3u << 20) + 4099;
    std::vector<uint8_t> contents(size);
    std::mt19937 random(23);
    for (uint8_t& byte : contents) byte = static_cast<uint8_t>(random());
    CoffBuilder b = single_section(contents);
    b.sections[0].flags = pe_flags;
    const uint32_t value = 0x89abcdef;
    const uint32_t target = b.add_symbol(defined("_target", value));
    std::vector<uint32_t> ext;  // each referred to fewer times than an unresolved symbol may be
    for (int i = 0; i < 8; ++i) ext.push_back(b.add_symbol(undefined("_ext" + std::to_string(i))));
    std::vector<CoffRelocation>& relocations = b.sections[0].relocations;
    auto add = [&](uint32_t at) {
        const uint32_t kind = static_cast<uint32_t>(random());
        relocations.push_back(
            {at, kind & 1 ? target : ext[(kind >> 2) % 8],
             static_cast<uint16_t>(kind & 2 ? coff::reloc_rel32 : coff::reloc_addr32)});
    };
    for (int i = 0; i < 30000; ++i) add(static_cast<uint32_t>(random() % (size - 3)));
    for (uint32_t edge = 1u << 20; edge < size; edge += 1u << 20)
        for (uint32_t at = edge - 9; at < edge + 6; ++at) add(at);
    for (uint32_t at = (1u << 20) - 50; at < (2u << 20) + 50; at += 3) add(at);
    add(0x1000);
    add(0x1000);
    add(static_cast<uint32_t>(size - 4));
    add(static_cast<uint32_t>(size - 5));
    std::shuffle(relocations.begin(), relocations.end(), random);

    std::vector<CoffRelocation> sorted = relocations;
    std::stable_sort(
        sorted.begin(), sorted.end(),
        [](const CoffRelocation& x, const CoffRelocation& y) { return x.vaddr < y.vaddr; });
    std::vector<uint8_t> expected = contents;
    for (const CoffRelocation& r : sorted) {
        const uint32_t symbol = r.symndx == target ? value : 0;
        const uint32_t adjustment = r.type == coff::reloc_rel32 ? symbol - (r.vaddr + 4) : symbol;
        set_u32(expected.data() + r.vaddr, get_u32(expected.data() + r.vaddr) + adjustment);
    }

    ObjectImage image = load_image(b);
    for (unsigned workers : {1u, 3u, 4u}) {
        SCOPED_TRACE(workers);
        FieldShape shape = [&] {
            ScopedTableWorkers guard(workers);
            return shape_fields(image, SymbolRecords(image));
        }();
        EXPECT_TRUE(shaped(image, shape) == expected);
        for (size_t piece : {size_t{1} << 20, (size_t{1} << 20) - 1, size_t{333331}}) {
            std::vector<uint8_t> pieces(size);
            for (size_t at = 0; at < size; at += piece)
                copy_shaped(image.section_bytes, shape, at,
                            std::span(pieces).subspan(at, std::min(piece, size - at)));
            EXPECT_TRUE(pieces == expected) << piece;
        }
        // A few bytes anywhere near the edges and in the long run.
        for (size_t at : {size_t{0}, (size_t{1} << 20) - 7, (size_t{1} << 20) - 1, size_t{1} << 20,
                          (size_t{1} << 20) + 2, (size_t{3} << 19) + 1, (size_t{2} << 20) + 1,
                          (size_t{3} << 20) - 3, size - 5, size - 2})
            for (size_t count : {1u, 2u, 3u, 5u}) {
                if (at + count > size) continue;
                std::vector<uint8_t> few(count);
                copy_shaped(image.section_bytes, shape, at, few);
                EXPECT_TRUE(std::equal(few.begin(), few.end(), expected.begin() + at))
                    << at << " " << count;
            }
    }
    for (bool verbose : {false, true}) {
        CapturedOutput quiet(stdout);
        Built built = build(b, [&](ModuleSettings& o) { o.verbose = verbose; });
        quiet.text();
        ASSERT_FALSE(built.exit) << built.exit->message;
        EXPECT_TRUE(parse_extended_module(built.bytes).image == expected) << verbose;
    }
}

TEST(FieldShape, Refusals) {
    const std::string corrupt = "ruz3iva: linker output file `plk_tmp.o' is corrupt\n";
    struct Case {
        const char* what;
        uint32_t flags;
        std::function<void(Sample&)> damage;
        std::string message;
    } cases[] = {
        {"another type", pe_flags, [](Sample& s) { s.builder.sections[0].relocations[3].type = 7; },
         "ruz3iva: linker output file `plk_tmp.o' has a relocation of unsupported type 7 at "
         "offset 0x1c\n"},
        {"type 0", pe_flags, [](Sample& s) { s.field(0x3a, 0, s.func, 0); },
         "ruz3iva: linker output file `plk_tmp.o' has a relocation of unsupported type 0 at "
         "offset 0x3a\n"},
        {"field across the section's end", pe_flags,
         [](Sample& s) {
             s.builder.sections[0].relocations.push_back({62, s.func, coff::reloc_addr32});
         },
         corrupt},
        {"field far outside", pe_flags,
         [](Sample& s) {
             s.builder.sections[0].relocations.push_back({0xFFFFFFFE, s.func, coff::reloc_addr32});
         },
         corrupt},
        {"symbol index beyond the table", pe_flags,
         [](Sample& s) {
             s.builder.sections[0].relocations.push_back({0, 99, coff::reloc_addr32});
         },
         corrupt},
        {"symbol index of an auxiliary entry", pe_flags,
         [](Sample& s) {
             s.builder.sections[0].relocations.push_back({0, 1, coff::reloc_addr32});
         },
         corrupt},
        {"PC-relative to an absolute symbol, PE", pe_flags,
         [](Sample& s) { s.builder.sections[0].relocations[4].type = coff::reloc_rel32; },
         "ruz3iva: linker output file `plk_tmp.o' has a PC-relative reference to the absolute "
         "symbol `_K'\n"},
        {"PC-relative to an absolute symbol, classic", classic_flags,
         [](Sample& s) { s.builder.sections[0].relocations[4].type = coff::reloc_rel32; },
         "ruz3iva: linker output file `plk_tmp.o' has a PC-relative reference to the absolute "
         "symbol `_K'\n"},
    };
    for (const Case& c : cases)
        for (unsigned workers : {1u, 3u})  // in one pass and in shares: the same first refusal
            for (bool verbose : {false, true}) {  // the image written beside the walk, or after it
                SCOPED_TRACE(std::string(c.what) + ", workers " + std::to_string(workers) +
                             (verbose ? ", verbose" : ""));
                Sample sample(c.flags);
                c.damage(sample);
                Built built = [&] {
                    ScopedTableWorkers guard(workers);
                    return build(sample.builder,
                                 [&](ModuleSettings& options) { options.verbose = verbose; });
                }();
                ASSERT_TRUE(built.exit);
                EXPECT_EQ(built.exit->status, status_file);
                EXPECT_EQ(built.err, c.message) << "before any message of the symbol walk";
                EXPECT_TRUE(built.bytes.empty()) << "no module";
            }
    // Classic output is read as it always was: other types, fields and indexes are not judged.
    Sample classic(classic_flags);
    classic.builder.sections[0].relocations[3].type = 7;
    classic.builder.sections[0].relocations.push_back({62, 99, coff::reloc_addr32});
    EXPECT_FALSE(build(classic.builder).exit);
}

// An empty section of the PE flavour has nothing to copy (found by fuzzing: a copy of nothing
// from no bytes).
TEST(FieldShape, EmptySection) {
    CoffBuilder b = single_section({});
    b.sections[0].flags = pe_flags;
    Built built = build(b);
    ASSERT_FALSE(built.exit) << built.exit->message;
    EXPECT_TRUE(parse_extended_module(built.bytes).image.empty());
}

// The flavour is the section's: any of the PE linker's memory-access and alignment bits, and
// never the relocation-count extension's bit alone.
TEST(FieldShape, FlavourFromTheSectionFlags) {
    struct Case {
        uint32_t flags;
        bool pe;
    } cases[] = {{0xE0300060, true},  {0xE0500060, true}, {0xE0600060, true},
                 {0x60501020, true},  {0x00100000, true}, {0x20, false},
                 {0x01000020, false}, {0x0, false},       {0x000FFFFF, false}};
    for (const Case& c : cases) {
        Sample sample(c.flags);
        ObjectImage image = load_image(sample.builder);
        EXPECT_EQ(shape_fields(image, SymbolRecords(image)).patches.empty(), !c.pe)
            << std::hex << c.flags;
    }
}

// The walk in shares agrees with the walk in one step on the warnings of absolute symbols too:
// their order among the other messages, and the tables.
TEST(FieldShape, AbsoluteSymbolsInTheWalkInShares) {
    CoffBuilder b = single_section(std::vector<uint8_t>(256, 0));
    std::vector<uint32_t> symbols;
    for (int i = 0; i < 24; ++i) {
        std::string name = "_s" + std::to_string(i);
        CoffSymbol s = i % 3 == 0   ? CoffSymbol{.name = name, .value = 0x500u + i, .scnum = -1}
                       : i % 3 == 1 ? defined(name, 4u * i)
                                    : undefined(name);
        symbols.push_back(b.add_symbol(s));
    }
    for (uint32_t i = 0; i < 48; ++i)
        b.sections[0].relocations.push_back({4 * i, symbols[i % 24], coff::reloc_addr32});
    // One symbol with too many references ends the walk: the messages before it are the same.
    for (uint32_t i = 0; i < 65536; ++i)
        b.sections[0].relocations.push_back({0, symbols[14], coff::reloc_addr32});
    ObjectImage image = load_image(b);
    ModuleSettings options = default_options("/dev/null");
    options.allow_unresolved = true;
    struct Walked {
        std::optional<RunExit> exit;
        std::string err;
    } walks[2];
    for (int two = 0; two < 2; ++two) {
        ScopedTableWorkers workers(two ? 3 : 1);
        CapturedOutput captured_err(stderr);
        walks[two].exit = run_exit([&] { walk_symbols(image, options); });
        walks[two].err = captured_err.text();
    }
    ASSERT_TRUE(walks[0].exit && walks[1].exit);
    EXPECT_EQ(walks[0].exit->status, status_fatal);
    EXPECT_EQ(walks[1].exit->status, status_fatal);
    EXPECT_EQ(walks[0].err,
              "ruz3iva: warning: absolute symbol `_s0' is not exported\n"
              "ruz3iva: warning: absolute symbol `_s3' is not exported\n"
              "ruz3iva: warning: absolute symbol `_s6' is not exported\n"
              "ruz3iva: warning: absolute symbol `_s9' is not exported\n"
              "ruz3iva: warning: absolute symbol `_s12' is not exported\n"
              "ruz3iva: FATAL ERROR: too many relocations for unresolved symbol `_s14'\n");
    EXPECT_EQ(walks[1].err, walks[0].err);

    // Without the symbol of too many references, the same tables: the absolute symbols'
    // references in neither the relocation list nor any table.
    b.sections[0].relocations.resize(48);
    ObjectImage small = load_image(b);
    std::vector<uint8_t> lists[2];
    for (int two = 0; two < 2; ++two) {
        ScopedTableWorkers workers(two ? 3 : 1);
        CapturedOutput captured_err(stderr);
        ModuleTables tables = walk_symbols(small, options);
        captured_err.text();
        lists[two].assign(tables.relocation_list.begin(), tables.relocation_list.end());
        EXPECT_EQ(tables.export_count, 8u);
    }
    std::vector<uint8_t> expected;
    for (uint32_t i = 0; i < 48; ++i)
        if (i % 24 % 3 == 1) add_u32(expected, 4 * i);
    EXPECT_EQ(lists[0], expected);
    EXPECT_EQ(lists[1], expected);
}

class FieldShapeOnDisk : public InTempDir {};

// A linker output on disk is read for the shaped image piece by piece from the file itself, not
// from its mapping: the same bytes as from memory, fields cut by the pieces' edges included, in
// order or not, overlapping or not.
TEST_F(FieldShapeOnDisk, ImageReadFromTheFileIsTheImageFromMemory) {
    std::vector<uint8_t> contents((3u << 20) + 4099);  // several pieces, on two threads
    for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<uint8_t>(i * 31 + 7);
    for (bool ordered : {true, false}) {
        SCOPED_TRACE(ordered);
        CoffBuilder b = single_section(contents);
        b.sections[0].flags = pe_flags;
        const uint32_t func = b.add_symbol(defined("_func", 0x20));
        const uint32_t ext = b.add_symbol(undefined("_ext"));
        std::vector<CoffRelocation>& relocations = b.sections[0].relocations;
        for (uint32_t at : {0x10u, (1u << 20) - 2, (2u << 20) - 1, (3u << 20) + 17})
            relocations.push_back({at, func, coff::reloc_addr32});
        relocations.push_back({(2u << 20) + 3, ext, coff::reloc_rel32});
        if (!ordered) {
            std::reverse(relocations.begin(), relocations.end());
            for (uint32_t at : {(1u << 20) - 3, (2u << 20) - 3, (2u << 20) + 1})
                relocations.push_back({at, ext, coff::reloc_rel32});
        }
        ObjectImage image = load_image(b);
        const std::vector<uint8_t> expected =
            shaped(image, shape_fields(image, SymbolRecords(image)));

        ASSERT_TRUE(write_file("plk_tmp.o", b.build()));
        ModuleSettings options = default_options(dir_.file("m.plk"));
        options.allow_unresolved = true;
        CapturedOutput captured_err(stderr);
        std::optional<RunExit> exit = run_exit([&] { build_module(options, {}); });
        const std::string err = captured_err.text();
        ASSERT_FALSE(exit) << err;
        EXPECT_TRUE(parse_extended_module(read_file(dir_.file("m.plk"))).image == expected);
        EXPECT_TRUE(build(b).bytes == read_file(dir_.file("m.plk")));
    }
}

}  // namespace
}  // namespace plk::test
