/*
 * Runs walk_symbols over small COFF objects built in memory and checks the tables, the printed
 * lines and the exit status that come out. A test describes an object with a CoffBuilder, often
 * through object_with, and passes it to classify, which loads the image, opens an output file,
 * runs the walk under run_exit with both streams captured, and returns the outcome as a
 * Classified. Relocations name symbols by table index, so the order in which a test adds symbols
 * decides what its relocations refer to. The helpers between the tests decode or rebuild the byte
 * layout of the export and unresolved tables, so that expectations can be written as names and
 * offsets.
 */
#include <gtest/gtest.h>

#include <functional>

#include "module/symbol_walk.hpp"
#include "module_fixture.hpp"
#include "support/output_file.hpp"
#include "testlib/captured_output.hpp"

namespace plk::test {
namespace {

// The outcome of one walk. When `exit` is set the walk ended the run before it returned, so
// `tables` and `kept` still have their initial values and only the streams, the status and
// `output_exists` tell anything.
struct Classified {
    std::optional<RunExit> exit;
    ModuleTables tables;
    // Entries in the relocation list, which takes 4 bytes for each: a list of 8 bytes gives 2.
    uint32_t kept = 0;
    std::string out;
    std::string err;
    // True when the output folder holds any entry after the output was closed or abandoned, so a
    // leftover under another name than m.plk counts too.
    bool output_exists = false;
};

// Runs the walk over the object `bytes` with an open output file in a fresh folder.
Classified classify(std::vector<uint8_t> bytes,
                    const std::function<void(ModuleSettings&)>& adjust = {}) {
    TempDir dir;
    ModuleSettings options = default_options(dir.file("m.plk"));
    // Runs before the output is opened, because the path is taken from the options; an adjustment
    // must leave `output_path` set.
    if (adjust) adjust(options);
    // The header is copied out of `bytes` here because the next line moves the bytes away.
    const FileHeader header = *record_at<FileHeader>(bytes, 0);
    ObjectImage image = load_object_image(linker_output(std::move(bytes), header));
    Classified result;
    OutputFile output(*options.output_path, true);
    CapturedOutput captured_out(stdout);
    CapturedOutput captured_err(stderr);
    // The walk may end the run instead of returning; run_exit turns that into a value, and the
    // assignments inside are then skipped.
    result.exit = run_exit([&] {
        result.tables = walk_symbols(image, options);
        result.kept = static_cast<uint32_t>(result.tables.relocation_list.size() / 4);
    });
    result.out = captured_out.text();
    result.err = captured_err.text();
    // The module after a walk that succeeded; nothing at all (no new file beside it) after one
    // that failed and its owner abandoned it, as build_module does.
    if (result.exit)
        output.abandon();
    else
        output.close();
    // Looked at only after close or abandon has settled the file, and while `dir` still exists.
    result.output_exists = !dir.entries().empty();
    reset_cleanup_state();
    return result;
}

// Builds the object afresh on each call, so a test can add relocations to the same builder and
// classify it again, as the test of kept relocations does.
Classified classify(const CoffBuilder& builder,
                    const std::function<void(ModuleSettings&)>& adjust = {}) {
    return classify(builder.build(), adjust);
}

// The names of an export table, in table order.
std::vector<std::string> export_names(const std::vector<uint8_t>& table) {
    std::vector<std::string> names;
    // `at` stands on the first byte of a name, behind the entry's 4-byte value. The step passes
    // the name, its zero and the next entry's value: after "_a" it goes from 4 to 11, where the
    // second name starts. An empty table fails the test at once and gives no names.
    for (size_t at = 4; at < table.size();) {
        std::string name(reinterpret_cast<const char*>(&table[at]));
        names.push_back(name);
        at += name.size() + 1 + 4;
    }
    return names;
}

// The .text symbol takes index 0, so the given symbols are numbered from 1, as the relocations in
// the tests expect. Auxiliary entries take up indexes as well and would shift the symbols behind
// them.
CoffBuilder object_with(const std::vector<CoffSymbol>& symbols, uint32_t size = 64) {
    CoffBuilder b = single_section(std::vector<uint8_t>(size, 0x90));
    b.add_symbol(defined(".text", 0, coff::c_stat));
    for (const CoffSymbol& s : symbols) b.add_symbol(s);
    return b;
}

// A name is exported when it starts with one of the export prefixes, or when there are none, and
// with none of the exclusions. For `_f` without `_foo`, the prefix selects _far, _foo and
// _foobar_long_name, and the exclusion takes the last two away again, leaving _far.
TEST(ExportFilters, PrefixesSelectAndExclusionsWin) {
    struct Case {
        std::vector<std::string> exports, excludes, expected;
    } cases[] = {
        {{}, {}, {"_far", "_foo", "_bar", "_foobar_long_name"}},
        {{"_f"}, {"_foo"}, {"_far"}},
        {{""}, {"_b"}, {"_far", "_foo", "_foobar_long_name"}},
        {{"_foo"}, {"_foo"}, {}},
        {{"_bar", "_far"}, {}, {"_far", "_bar"}},  // table order, not the prefixes' order
        {{"_foobar_long_name_x"}, {}, {}},         // a name shorter than the prefix
        {{"_F"}, {}, {}},                          // case matters
        {{}, {""}, {}},
    };
    // The last name is longer than the 8 bytes a symbol entry has for it and lies in the string
    // table, so the filters are tried on both ways of storing a name.
    CoffBuilder b = object_with({defined("_far", 4), defined("_foo", 8), defined("_bar", 12),
                                 defined("_foobar_long_name", 16)});
    for (const Case& c : cases) {
        SCOPED_TRACE("exports " + testing::PrintToString(c.exports) + ", excludes " +
                     testing::PrintToString(c.excludes));
        Classified r = classify(b, [&](ModuleSettings& o) {
            o.export_prefixes = c.exports;
            o.exclude_prefixes = c.excludes;
        });
        ASSERT_FALSE(r.exit);
        EXPECT_EQ(export_names(r.tables.export_table), c.expected);
        EXPECT_EQ(r.tables.export_count, c.expected.size());
    }
}

// Entries follow each other without padding: 4 + 2 + 1 = 7 bytes for _a, then 4 + 14 + 1 = 19 for
// the second. The value 0x12345678 lies far beyond the 64-byte section and is still written as it
// stands, low byte first.
TEST(ExportTable, EntriesHoldValueAndTerminatedName) {
    CoffBuilder b = object_with({defined("_a", 0x12345678), defined("_longer_than_8", 40)});
    Classified r = classify(b);
    ASSERT_FALSE(r.exit);
    std::vector<uint8_t> expected = {0x78, 0x56, 0x34, 0x12, '_', 'a', 0, 40, 0, 0, 0};
    for (char c : std::string("_longer_than_8")) expected.push_back(static_cast<uint8_t>(c));
    expected.push_back(0);
    EXPECT_EQ(r.tables.export_table, expected);
}

// The two names that survive mark the limits of the rules: zorva_first_ctor2 shows that
// zorva_first_ctor is compared as a whole name, and __GLOBAL_x that the reserved prefix includes
// the dollar sign. A label or a static symbol is not exported even though it is defined.
TEST(ExportFilters, ReservedAndStartupSymbolsAreNotExported) {
    CoffBuilder b = object_with({
        defined("_init", 4),
        defined("_fini", 8),
        defined("__GLOBAL_$I$foo", 12),
        defined("__GLOBAL_$", 12),
        defined("zorva_first_ctor", 16),
        defined("zorva_last_ctor", 16),
        defined("zorva_first_dtor", 16),
        defined("zorva_last_dtor", 16),
        defined("___EH_FRAME_BEGIN__", 20),
        defined("___EH_FRAME_END__", 20),
        defined("zorva_first_ctor2", 24),
        defined("__GLOBAL_x", 28),
        defined("_label", 32, /*C_LABEL*/ 6),
        defined("_static", 36, coff::c_stat),
        defined("", 40),
    });
    Classified r = classify(b);
    ASSERT_FALSE(r.exit);
    EXPECT_EQ(export_names(r.tables.export_table),
              (std::vector<std::string>{"zorva_first_ctor2", "__GLOBAL_x"}));
    // Being kept out of the export table does not lose the two routines: their values are handed
    // on through these fields.
    EXPECT_EQ(r.tables.init_offset, 4);
    EXPECT_EQ(r.tables.fini_offset, 8);
}

// An offset of -1 means that there is no such routine. Among several external definitions the
// later one in the table replaces the earlier, so 4 and then 12 gives 12, while the static _fini
// at 6 behind the external one at 20 changes nothing. The undefined _init is no error here because
// no relocation refers to it.
TEST(StartupRoutines, OnlyExternalCountAndTheLastWins) {
    struct Case {
        const char* what;
        std::vector<CoffSymbol> symbols;
        int32_t init, fini;
    } cases[] = {
        {"static routines",
         {defined("_init", 4, coff::c_stat), defined("_fini", 8, coff::c_stat)},
         -1,
         -1},
        {"two start-up routines", {defined("_init", 4), defined("_init", 12)}, 12, -1},
        {"two shutdown routines and a static one",
         {defined("_fini", 8), defined("_fini", 20), defined("_fini", 6, coff::c_stat)},
         -1,
         20},
        {"undefined start-up routine", {undefined("_init")}, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Classified r = classify(object_with(c.symbols));
        ASSERT_FALSE(r.exit);
        EXPECT_EQ(r.tables.init_offset, c.init);
        EXPECT_EQ(r.tables.fini_offset, c.fini);
        EXPECT_EQ(r.tables.export_count, 0u);
    }
}

// `bss_start` begins at the section size, 64, and is lowered to the smallest value of a symbol
// named exactly .bss. A value of 100 therefore leaves it at 64, and 48 with 40 gives 40. Neither
// class nor section is looked at: in the last case the undefined .bss brings it to 0 although the
// defined one says 56.
TEST(UninitialisedData, StartsAtTheLowestBssSymbol) {
    struct Case {
        const char* what;
        std::vector<CoffSymbol> symbols;
        uint32_t bss_start;
    } cases[] = {
        {"no .bss symbol", {}, 64},
        {"one .bss symbol", {defined(".bss", 48, coff::c_stat)}, 48},
        {"the lower of two",
         {defined(".bss", 48, coff::c_stat), defined(".bss", 40, coff::c_stat)},
         40},
        {"at the end of the section", {defined(".bss", 64, coff::c_stat)}, 64},
        {"beyond the end of the section", {defined(".bss", 100, coff::c_stat)}, 64},
        {"names that only look alike",
         {defined(".bss1", 8, coff::c_stat), defined(".bs", 8, coff::c_stat)},
         64},
        {"at the start of the section", {defined(".bss", 0, coff::c_stat)}, 0},
        {"any class, any section", {undefined(".bss"), defined(".bss", 56)}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Classified r = classify(object_with(c.symbols));
        ASSERT_FALSE(r.exit);
        EXPECT_EQ(r.tables.bss_start, c.bss_start);
    }
}

TEST(SymbolWalk, AuxiliaryEntriesAreNeverSymbols) {
    // Aux bytes of 2 would read as a defined external symbol (section 0x0202, class coff::c_ext).
    CoffSymbol with_aux = defined(".file", 0, 103);
    with_aux.numaux = 2;
    with_aux.aux_fill = 2;
    // An exported symbol with an auxiliary entry of its own. The table is .text 0, .file 1 with
    // entries 2 and 3, _after 4 with entry 5, and _last 6, so the walk has to step over a symbol's
    // extra entries to find the next name.
    CoffSymbol exported = defined("_after", 8);
    exported.numaux = 1;
    exported.aux_fill = 2;
    Classified r = classify(object_with({with_aux, exported, defined("_last", 12)}));
    ASSERT_FALSE(r.exit);
    EXPECT_EQ(export_names(r.tables.export_table), (std::vector<std::string>{"_after", "_last"}));
}

TEST(SymbolWalk, CorruptNameEndsTheRunAndRemovesTheOutput) {
    CoffSymbol s = defined("_x", 0);
    // A name this short would otherwise be stored in the symbol entry itself, and there would be
    // no string table offset to damage.
    s.force_string_table = true;
    CoffBuilder b = object_with({s});
    std::vector<uint8_t> bytes = b.build();
    FileHeader fh = *record_at<FileHeader>(bytes, 0);
    // Skips one entry, that of .text, to reach _x; the offset is the second half of the 8-byte
    // name field.
    set_u32(&bytes[fh.f_symptr + coff::symbol_size + 4], 0x7FFFFFF0);  // n_offset of _x
    TempDir dir;
    ModuleSettings options = default_options(dir.file("m.plk"));
    // Loaded outside run_exit: the load has to accept this object, and the bad offset comes to
    // light only when the walk reads the name.
    ObjectImage image = load_object_image(linker_output(bytes, fh));
    OutputFile output(dir.file("m.plk"), true);
    CapturedOutput quiet(stderr);
    auto exit = run_exit([&] { walk_symbols(image, options); });
    quiet.text();
    // The test acts as the owner of the output and abandons it once the walk has ended the run;
    // the check for m.plk at the end relies on that.
    if (exit) output.abandon();
    reset_cleanup_state();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, -2);
    EXPECT_EQ(exit->message, "ruz3iva: linker output file `plk_tmp.o' is corrupt\n");
    EXPECT_FALSE(dir.exists("m.plk"));
}

// The unresolved table entry as the loader reads it.
std::vector<uint8_t> unresolved_entry(const std::string& name, std::vector<uint32_t> relative,
                                      std::vector<uint32_t> absolute) {
    // Two 16-bit counts, the name with its zero, then the relative offsets and the absolute ones,
    // 4 bytes each. _printf with {1, 6} and {30} takes 4 + 8 + 12 = 24 bytes. The vector starts
    // out as zeros, which supplies the terminator.
    std::vector<uint8_t> e(4 + name.size() + 1 + 4 * (relative.size() + absolute.size()));
    set_u16(&e[0], static_cast<uint16_t>(relative.size()));
    set_u16(&e[2], static_cast<uint16_t>(absolute.size()));
    std::copy(name.begin(), name.end(), e.begin() + 4);
    size_t at = 4 + name.size() + 1;
    // Writes at the old position and leaves `at` behind the value, so the absolute offsets below
    // continue where these stop.
    for (uint32_t v : relative) set_u32(&e[(at += 4) - 4], v);
    for (uint32_t v : absolute) set_u32(&e[(at += 4) - 4], v);
    return e;
}

std::vector<uint8_t> concat(std::vector<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(UnresolvedTable, RelativeInTableOrderAbsoluteReversed) {
    CoffBuilder b = single_section(std::vector<uint8_t>(64, 0));
    uint32_t text = b.add_symbol(defined(".text", 0, coff::c_stat));
    uint32_t printf_ = b.add_symbol(undefined("_printf"));
    uint32_t quiet = b.add_symbol(undefined("_never_used"));
    uint32_t abs_only = b.add_symbol(undefined("_data_only_symbol"));
    uint32_t rel_only = b.add_symbol(undefined("_call"));
    (void)quiet;
    // _data_only_symbol is referred to at 8, 16 and 24 and gets them back as 24, 16, 8, while
    // _printf keeps 1 before 6. Its type 7 reference counts as absolute, like anything that is not
    // reloc_rel32. Entries follow the symbol table, not the relocations, so _printf comes first,
    // and _never_used gets no entry.
    b.sections[0].relocations = {
        {8, abs_only, coff::reloc_addr32},  {1, printf_, coff::reloc_rel32},
        {16, abs_only, coff::reloc_addr32}, {4, text, coff::reloc_addr32},
        {6, printf_, coff::reloc_rel32},    {24, abs_only, 7 /*any type*/},
        {30, printf_, coff::reloc_addr32},  {11, rel_only, coff::reloc_rel32},
    };
    Classified r = classify(b, [](ModuleSettings& o) { o.allow_unresolved = true; });
    ASSERT_FALSE(r.exit);
    EXPECT_EQ(r.tables.unresolved_table,
              concat({unresolved_entry("_printf", {1, 6}, {30}),
                      unresolved_entry("_data_only_symbol", {}, {24, 16, 8}),
                      unresolved_entry("_call", {11}, {})}));
    EXPECT_EQ(r.tables.unresolved_count, 3u);
    EXPECT_EQ(r.kept, 1u);  // only the reference to the module's own .text
    EXPECT_TRUE(r.err.empty());
}

TEST(UnresolvedTable, OnlyReferencedExternalSymbolsCount) {
    // Without -U too: these are no error.
    CoffBuilder none = object_with({undefined("_a")});
    CoffBuilder others = object_with({undefined("_a"), defined("_b", 0)});
    // Index 2 is the defined _b, so _a stays without a reference.
    others.sections[0].relocations = {{0, 2, coff::reloc_addr32}};
    CoffSymbol local = undefined("_local");
    local.sclass = coff::c_stat;
    CoffBuilder statics = object_with({local});
    // Index 1 is _local, undefined but static: even a reference does not make it an unresolved
    // symbol.
    statics.sections[0].relocations = {{0, 1, coff::reloc_addr32}};
    for (const CoffBuilder* b : {&none, &others, &statics}) {
        Classified r = classify(*b);
        ASSERT_FALSE(r.exit);
        EXPECT_TRUE(r.tables.unresolved_table.empty());
        EXPECT_EQ(r.tables.unresolved_count, 0u);
        EXPECT_TRUE(r.err.empty());
    }
}

TEST(KeptRelocations, NeitherRelativeNorUnresolvedNorConsumed) {
    CoffBuilder b = single_section(std::vector<uint8_t>(64, 0));
    uint32_t text = b.add_symbol(defined(".text", 0, coff::c_stat));
    uint32_t foo = b.add_symbol(defined("_foo", 16));
    uint32_t ext = b.add_symbol(undefined("_ext"));
    // Only the two absolute references to .text, at 0 and 20, are kept. The relative one to _foo
    // is dropped, and those to _ext go into its unresolved entry instead.
    b.sections[0].relocations = {
        {0, text, coff::reloc_addr32}, {4, foo, coff::reloc_rel32},    {8, ext, coff::reloc_addr32},
        {12, ext, coff::reloc_addr32}, {20, text, coff::reloc_addr32},
    };
    Classified r = classify(b, [](ModuleSettings& o) { o.allow_unresolved = true; });
    ASSERT_FALSE(r.exit);
    EXPECT_EQ(r.kept, 2u);

    // An index of -1 is never kept; other indexes outside the table are, like any reference.
    b.sections[0].relocations.push_back({24, 0xFFFFFFFF, coff::reloc_addr32});
    // The table has only the indexes 0 to 2. This absolute reference raises the count from 2 to 3;
    // the relative one below is dropped like other relative ones.
    b.sections[0].relocations.push_back({28, 5000, coff::reloc_addr32});
    b.sections[0].relocations.push_back({32, 5000, coff::reloc_rel32});
    r = classify(b, [](ModuleSettings& o) { o.allow_unresolved = true; });
    ASSERT_FALSE(r.exit);
    EXPECT_EQ(r.kept, 3u);
}

// 65,535 references of each kind still fit an entry's counts (one more ends the run: see
// reference_limit_test.cpp).
TEST(UnresolvedTable, EntryHoldsUpTo65535ReferencesOfEachKind) {
    for (uint16_t type : {coff::reloc_addr32, coff::reloc_rel32}) {
        SCOPED_TRACE(type);
        const uint32_t references = 65535;
        CoffBuilder b = single_section(std::vector<uint8_t>(64, 0));
        uint32_t ext = b.add_symbol(undefined("_many"));
        // `k % 60` keeps the 4-byte field inside the 64-byte section, the last one starting at 59.
        // Offsets repeat many times over, and each repetition still counts as a reference of its
        // own.
        for (uint32_t k = 0; k < references; ++k)
            b.sections[0].relocations.push_back({k % 60, ext, type});
        Classified r = classify(b, [](ModuleSettings& o) { o.allow_unresolved = true; });
        ASSERT_FALSE(r.exit);
        // The two counts take 4 bytes and "_many" with its zero 6, so the entry is 262,150 bytes
        // long.
        EXPECT_EQ(r.tables.unresolved_table.size(), 4 + 6 + 4 * size_t{references});
        // The relative count is at 0 and the absolute one at 2.
        EXPECT_EQ(get_u16(&r.tables.unresolved_table[type == coff::reloc_rel32 ? 0 : 2]), 65535);
        EXPECT_TRUE(r.output_exists);
    }
}

TEST(CountedProblems, AllReportedThenStatusMinusThree) {
    CoffBuilder b = object_with({undefined("_a"), defined("_x", 0), undefined("_b")});
    // _b (index 3) is referred to before _a (index 1), yet the messages come in symbol order. Both
    // are printed before the run ends, which is why the exit itself carries no message.
    b.sections[0].relocations = {{0, 3, coff::reloc_rel32}, {4, 1, coff::reloc_addr32}};
    Classified r = classify(b);
    ASSERT_TRUE(r.exit);
    EXPECT_EQ(r.exit->status, -3);
    EXPECT_EQ(r.exit->message, "");
    EXPECT_EQ(r.err, "ruz3iva: unresolved symbol `_a'\nruz3iva: unresolved symbol `_b'\n");
    EXPECT_FALSE(r.output_exists);
}

// In legacy mode the symbol is matched as a prefix, so _foo and _foobar both fit. The first match
// is accepted, the second is reported by name and counted, and the run ends with the status of the
// other counted problems.
TEST(CountedProblems, LegacyDuplicatePrefix) {
    // Messages open with the program name, so the expected text below depends on this.
    const ScopedProgramName name("derure");
    CoffBuilder b = object_with({defined("_foo", 4), defined("_foobar", 8), defined("_other", 12)});
    Classified r = classify(b, [](ModuleSettings& o) {
        o.legacy_mode = true;
        o.export_prefixes = {"_foo"};
    });
    ASSERT_TRUE(r.exit);
    EXPECT_EQ(r.exit->status, -3);
    EXPECT_EQ(r.err, "derure: multiple symbols with same prefix: `_foobar'\n");
    EXPECT_FALSE(r.output_exists);
}

TEST(Verbose, ExportAndUnresolvedLinesOnStandardOutput) {
    CoffBuilder b = object_with({defined("_foo", 4), undefined("_ext"), defined("_bar", 8)});
    // Index 2 is _ext. The count in its line takes both kinds together: one relative and two
    // absolute references make 3.
    b.sections[0].relocations = {
        {0, 2, coff::reloc_rel32}, {8, 2, coff::reloc_addr32}, {12, 2, coff::reloc_addr32}};
    Classified r = classify(b, [](ModuleSettings& o) {
        o.verbose = true;
        o.allow_unresolved = true;
    });
    ASSERT_FALSE(r.exit);
    EXPECT_EQ(r.out, "export: `_foo'\nunresolved: `_ext' (3 references)\nexport: `_bar'\n");
    EXPECT_EQ(r.err, "");

    r = classify(b, [](ModuleSettings& o) { o.allow_unresolved = true; });
    EXPECT_EQ(r.out, "");
}

// The walk takes the defined symbols first (in shares on several threads) and the undefined ones
// after them, but what it prints comes out in symbol order, and nothing of the symbols behind the
// first failure: as one pass in table order would print it.
TEST(SymbolWalk, LinesInSymbolOrderUpToTheFirstFailureWhateverTheShares) {
    CoffSymbol absolute = defined("_abs", 5);
    // Section number -1 marks an absolute symbol in COFF. The walk warns about it and goes on, so
    // it is not the failure that stops the output.
    absolute.scnum = -1;
    CoffSymbol corrupt = defined("_corrupt", 0);
    corrupt.force_string_table = true;
    CoffBuilder b = object_with({defined("_e1", 4), undefined("_u1"), absolute, undefined("_u2"),
                                 defined("_e2", 8), undefined("_many"), defined("_e3", 12), corrupt,
                                 undefined("_u3"), defined("_e4", 16)});
    // Symbol indexes: .text 0, then 1 to 10 in the order above.
    const uint32_t many_refs = 65536;
    // Refers to _u1, _u2 and _u3. The last lies behind the corrupt name at index 8, so a line
    // about it would show that the output was not cut at the failure.
    for (uint32_t symbol : {2u, 4u, 9u})
        b.sections[0].relocations.push_back({0, symbol, coff::reloc_addr32});
    // Built before the references to _many are added: here _many has none and stays silent, while
    // `with_many` below has 65,536, one more than an entry's 16-bit count can hold.
    std::vector<uint8_t> plain = b.build();
    for (uint32_t k = 0; k < many_refs; ++k)
        b.sections[0].relocations.push_back({4 * (k % 15), 6, coff::reloc_addr32});
    std::vector<uint8_t> with_many = b.build();
    // The corrupt name: _corrupt's n_offset far outside the string table.
    for (std::vector<uint8_t>* bytes : {&plain, &with_many}) {
        // Read from each object separately, since the two differ by 65,536 relocations and their
        // symbol tables need not start at the same place.
        const FileHeader fh = *record_at<FileHeader>(*bytes, 0);
        set_u32(&(*bytes)[fh.f_symptr + 8 * coff::symbol_size + 4], 0x7FFFFFF0);
    }
    const std::string corrupt_message = "ruz3iva: linker output file `plk_tmp.o' is corrupt\n";
    const std::string absolute_warning =
        "ruz3iva: warning: absolute symbol `_abs' is not exported\n";
    // The failure that comes first in symbol order decides. With too many references, _many at
    // index 6 ends the run with -4 before the corrupt name at 8 matters, and the export of _e3 at
    // 7 is not printed. In the second case the refused symbols are reported, but the corrupt name
    // ends the run with -2 before their count could end it with -3.
    struct Case {
        const char* what;
        const std::vector<uint8_t>* bytes;
        bool allow_unresolved;
        std::string out;
        std::string err;
        int status;
        std::string message;
    } cases[] = {
        {"verbose, up to the corrupt name", &plain, true,
         "export: `_e1'\nunresolved: `_u1' (1 references)\nunresolved: `_u2' (1 references)\n"
         "export: `_e2'\nexport: `_e3'\n",
         absolute_warning, -2, corrupt_message},
        {"refused symbols, up to the corrupt name", &plain, false,
         "export: `_e1'\nexport: `_e2'\nexport: `_e3'\n",
         "ruz3iva: unresolved symbol `_u1'\n" + absolute_warning +
             "ruz3iva: unresolved symbol `_u2'\n",
         -2, corrupt_message},
        {"verbose, up to too many references", &with_many, true,
         "export: `_e1'\nunresolved: `_u1' (1 references)\nunresolved: `_u2' (1 references)\n"
         "export: `_e2'\n",
         absolute_warning, -4,
         "ruz3iva: FATAL ERROR: too many relocations for unresolved symbol `_many'\n"},
    };
    for (const Case& c : cases) {
        // The table has 11 symbols, so the counts range from a single worker to as many workers as
        // symbols; the expected text is the same for each.
        for (unsigned workers : {1u, 3u, 11u}) {
            SCOPED_TRACE(std::string(c.what) + ", workers " + std::to_string(workers));
            ScopedTableWorkers guard(workers);
            Classified r = classify(*c.bytes, [&](ModuleSettings& o) {
                o.verbose = true;
                o.allow_unresolved = c.allow_unresolved;
            });
            ASSERT_TRUE(r.exit);
            EXPECT_EQ(r.exit->status, c.status);
            EXPECT_EQ(r.exit->message, c.message);
            EXPECT_EQ(r.out, c.out);
            // The streams are captured separately, so the order is checked within each one, not
            // between them.
            EXPECT_EQ(r.err, c.err + c.message);  // the failure last
            EXPECT_FALSE(r.output_exists);
        }
    }
}

}  // namespace
}  // namespace plk::test
