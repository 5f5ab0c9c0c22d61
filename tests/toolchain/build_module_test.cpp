// Modules built from real objects through the real linker, checked against what nm and objdump
// report for the very linker output the tool read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testlib/coff_builder.hpp"
#include "testlib/le_bytes.hpp"
#include "testlib/process.hpp"
#include "testlib/toolchain.hpp"

namespace plk::test {
namespace {

// Names that expected_from leaves out of the expected exports even where nm lists them as external
// and defined. _init and _fini still count: their values are recorded as offsets before this set
// is consulted.
const std::set<std::string> reserved_names = {"_init",
                                              "_fini",
                                              "zorva_first_ctor",
                                              "zorva_last_ctor",
                                              "zorva_first_dtor",
                                              "zorva_last_dtor",
                                              "___EH_FRAME_BEGIN__",
                                              "___EH_FRAME_END__"};

// nm prints an upper-case letter for an external symbol, so 'T' and 'B' pass and 'b' does not. 'U'
// is upper case too but undefined, hence the extra test. 'A' passes here, and expected_from drops
// it later. The cast is needed because isupper is undefined for negative char values.
bool is_defined_external(const NmSymbol& s) {
    return std::isupper(static_cast<unsigned char>(s.type)) && s.type != 'U';
}

bool has_name(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Keeps the module's order and any duplicates.
std::vector<std::string> export_names(const ParsedModule& m) {
    std::vector<std::string> names;
    for (const ParsedExport& e : m.exports) names.push_back(e.name);
    return names;
}

std::vector<std::string> unresolved_names(const ParsedModule& m) {
    std::vector<std::string> names;
    for (const ParsedUnresolved& u : m.unresolved) names.push_back(u.name);
    return names;
}

// What the module must hold for this linker output, derived from nm, objdump and its bytes.
struct Expected {
    // In symbol-table order, as nm_symbols returns them; expect_module_matches compares by index,
    // so the order is part of the expectation.
    std::vector<ParsedExport> exports;
    std::vector<ParsedUnresolved> unresolved;
    // Section offsets of the 32-bit fields that hold an address inside the module and so must be
    // adjusted when it is loaded.
    std::vector<uint32_t> relocations;
    uint32_t section_size = 0;
    // The leading part of the section that the module stores; the rest, up to section_size, is
    // uninitialised data.
    uint32_t section_file_size = 0;
    // -1 stands for a linker output without that symbol, since 0 is a valid offset.
    int32_t init_offset = -1, fini_offset = -1;
    std::vector<uint8_t> section;  // all stored bytes of the section
};

// Builds the expectation in two passes: the symbols give exports, unresolved entries and the
// stored size, then the relocations are sorted using the name sets gathered on the way. Throws
// std::runtime_error unless the output has exactly one section, because symbol values are used
// directly as offsets into that section.
Expected expected_from(const std::string& linker_output) {
    Expected x;
    std::vector<SectionInfo> sections = section_infos(linker_output);
    if (sections.size() != 1) throw std::runtime_error("linker output has not one section");
    x.section_size = sections[0].size;
    x.section = section_at_address_zero(linker_output);

    std::vector<NmSymbol> symbols = nm_symbols(linker_output);
    std::vector<ObjdumpRelocation> relocations = objdump_relocations(linker_output);
    std::set<std::string> undefined, absolute;
    // Without a .bss symbol the whole section counts as stored, so the minimum below starts from
    // the full size.
    x.section_file_size = x.section_size;
    for (const NmSymbol& s : symbols) {
        // There can be several .bss symbols, and the lowest marks the end of the stored bytes:
        // with values 0x240 and 0x200 in a section of 0x300 bytes, 0x200 bytes are stored.
        if (s.name == ".bss") x.section_file_size = std::min(x.section_file_size, s.value);
        if (s.type == 'A') absolute.insert(s.name);
        if (s.type == 'U') {
            undefined.insert(s.name);
            ParsedUnresolved u{s.name, {}, {}};
            for (const ObjdumpRelocation& r : relocations) {
                if (r.symbol != s.name) continue;
                // PC-relative offsets keep objdump's order while absolute ones are put in front
                // and so come out reversed: offsets 0x10, 0x14 are expected as 0x14, 0x10. The
                // comparison with the module is exact, so both orders matter.
                if (r.type == "DISP32")
                    u.relative.push_back(r.offset);
                else
                    u.absolute.insert(u.absolute.begin(), r.offset);
            }
            // An undefined symbol that no relocation refers to gets no entry.
            if (!u.relative.empty() || !u.absolute.empty()) x.unresolved.push_back(u);
            continue;
        }
        if (!is_defined_external(s)) continue;
        // Must come before the reserved-name test, which skips both of these names.
        if (s.name == "_init") x.init_offset = static_cast<int32_t>(s.value);
        if (s.name == "_fini") x.fini_offset = static_cast<int32_t>(s.value);
        // rfind with position 0 is a prefix test, so any name starting with __GLOBAL_$ is left out
        // as well.
        if (reserved_names.count(s.name) || s.name.rfind("__GLOBAL_$", 0) == 0) continue;
        if (s.type == 'A') continue;  // absolute: its value does not move with the module
        x.exports.push_back({s.value, s.name});
    }
    // Runs after the symbol loop because both name sets must be complete. What remains are
    // absolute fields to the module's own contents: a PC-relative field does not change when the
    // whole section moves, undefined symbols have their own lists, and absolute symbols do not
    // move.
    for (const ObjdumpRelocation& r : relocations)
        if (r.type != "DISP32" && !undefined.count(r.symbol) && !absolute.count(r.symbol))
            x.relocations.push_back(r.offset);
    return x;
}

// An ASSERT in here only ends this function, not the test that calls it, so later checks in the
// caller still run after a mismatch.
void expect_module_matches(const ParsedModule& m, const std::string& linker_output) {
    Expected x = expected_from(linker_output);
    EXPECT_EQ(m.section_size, x.section_size);
    EXPECT_EQ(m.section_file_size, x.section_file_size);
    // Compares only the stored bytes; the uninitialised tail of x.section has no counterpart in
    // the module's image.
    EXPECT_EQ(m.image,
              std::vector<uint8_t>(x.section.begin(), x.section.begin() + x.section_file_size));
    EXPECT_EQ(m.init_offset, x.init_offset);
    EXPECT_EQ(m.fini_offset, x.fini_offset);
    // The sizes must be asserted before the loop, which indexes both lists up to the expected
    // size.
    ASSERT_EQ(m.exports.size(), x.exports.size());
    for (size_t i = 0; i < x.exports.size(); ++i) {
        EXPECT_EQ(m.exports[i].name, x.exports[i].name) << i;
        EXPECT_EQ(m.exports[i].offset, x.exports[i].offset) << x.exports[i].name;
    }
    ASSERT_EQ(m.unresolved.size(), x.unresolved.size());
    for (size_t i = 0; i < x.unresolved.size(); ++i) {
        EXPECT_EQ(m.unresolved[i].name, x.unresolved[i].name) << i;
        EXPECT_EQ(m.unresolved[i].relative, x.unresolved[i].relative) << x.unresolved[i].name;
        EXPECT_EQ(m.unresolved[i].absolute, x.unresolved[i].absolute) << x.unresolved[i].name;
    }
    // The count field and the parsed list are checked separately.
    EXPECT_EQ(m.reloc_count, x.relocations.size());
    EXPECT_EQ(m.relocations, x.relocations);
}

class BuildWithToolchain : public ::testing::Test {
  protected:
    void SetUp() override {
        // The macro returns from SetUp when the tools are missing, so it has to stand here
        // directly and not in a helper; the test body is then not run either.
        PLK_REQUIRE_TOOLCHAIN();
        keep_ld_ = write_keeping_linker(dir_.path());
    }

    // The tool in the test folder, its linker keeping a copy of every plk_tmp.o it writes.
    RunResult build(const std::vector<std::string>& args) {
        RunOptions options = toolchain_options(dir_.path());
        // Replaces the real linker that toolchain_options has put there, so it must follow that
        // call. The keeping linker still runs the real one.
        options.env["PLK_LD"] = keep_ld_;
        return run_tool_binary(args, options);
    }
    // The linker output the tool read last (after the second link, if there was one).
    std::string last_link() const {
        // Counts up to the first missing number: with link1.o and link2.o present, n ends at 2.
        int n = 0;
        while (dir_.exists("link" + std::to_string(n + 1) + ".o")) ++n;
        // Without this the caller would get the path of a link0.o that does not exist.
        if (n == 0) throw std::runtime_error("the linker never ran");
        return dir_.file("link" + std::to_string(n) + ".o");
    }
    // Returns 0 when no link has run, where last_link throws.
    int link_count() const {
        int n = 0;
        while (dir_.exists("link" + std::to_string(n + 1) + ".o")) ++n;
        return n;
    }
    ParsedModule module(const std::string& name) const {
        return parse_extended_module(read_file(dir_.file(name)));
    }
    // The message starts with the tool's path as it was run and quotes the symbol with a backquote
    // and an apostrophe; the tests compare the error output byte for byte.
    std::string unresolved_message(const std::string& name) const {
        return tool_binary() + ": unresolved symbol `" + name + "'\n";
    }
    // The C module with its archive: exports.o plus libparts.a (helper.o, unused_member.o).
    void compile_c_module() {
        // exports.o is not put in the archive: it is named on the command line and so always
        // linked, while archive members come in only when something refers to them.
        compile_source(dir_.path(), toolchain_data("exports.c"));
        make_archive(dir_.path(), "libparts.a",
                     {compile_source(dir_.path(), toolchain_data("helper.c")),
                      compile_source(dir_.path(), toolchain_data("unused_member.c"))});
    }

    TempDir dir_;
    std::string keep_ld_;
};

TEST_F(BuildWithToolchain, CModuleWithArchiveMatchesTheLinkerOutput) {
    compile_c_module();
    // -L. with -lparts makes the linker find libparts.a in the test folder. -U permits the
    // references to host symbols that stay open.
    RunResult r =
        build({"-U", "-o", "m.plk", "-P", "dep.plk", "-D", "demo", "exports.o", "-L.", "-lparts"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ParsedModule m = module("m.plk");
    expect_module_matches(m, last_link());

    // The same facts by name, so that a wrong script or a blind nm parse cannot hide them.
    std::vector<std::string> exports = export_names(m);
    for (const char* name :
         {"_exported_function", "_another_export", "_exported_data", "_exported_table", "_greeting",
          "_uninitialised_data", "_uninitialised_buffer", "_data_pointer", "_helper_twice",
          "_helper_calls"})
        EXPECT_TRUE(has_name(exports, name)) << name;
    // Names that must not be exported, some of them from reserved_names, which
    // expect_module_matches alone would not catch if expected_from made the same mistake.
    for (const char* name : {"_never_linked_in", "_add_to_total", "_static_total",
                             "zorva_first_ctor", "___EH_FRAME_BEGIN__", "_init", "_fini"})
        EXPECT_FALSE(has_name(exports, name)) << name;
    std::vector<std::string> unresolved = unresolved_names(m);
    for (const char* name : {"_host_log", "_host_counter", "_host_hook"})
        EXPECT_TRUE(has_name(unresolved, name)) << name;
    // Exported uninitialised data still has an offset, but one at or beyond the end of the stored
    // bytes.
    for (const ParsedExport& e : m.exports) {
        if (e.name.rfind("_uninitialised", 0) == 0 || e.name == "_helper_calls") {
            EXPECT_GE(e.offset, m.section_file_size) << e.name << " is not in the unstored part";
        }
    }
    EXPECT_LT(m.section_file_size, m.section_size);
    EXPECT_EQ(m.dependencies, std::vector<std::string>{"dep.plk"});
    // The text given with -D is stored with a terminating zero byte.
    EXPECT_EQ(m.description, (std::vector<uint8_t>{'d', 'e', 'm', 'o', 0}));
    EXPECT_FALSE(dir_.exists("plk_tmp.o"));
}

TEST_F(BuildWithToolchain, WithoutAllowUnresolvedEveryReferenceIsReported) {
    compile_c_module();
    // An old module is put in place first, so that its absence at the end proves the failed build
    // removed it.
    ASSERT_TRUE(write_file(dir_.file("m.plk"), {'o', 'l', 'd'}));
    RunResult r = build({"-o", "m.plk", "exports.o", "libparts.a"});
    EXPECT_EQ(r.status, 253);
    std::string expected;
    // One message per symbol, however often it is used, in symbol-table order. The keeping linker
    // has saved its output although the build failed, so the expectation can still be derived.
    for (const ParsedUnresolved& u : expected_from(last_link()).unresolved)
        expected += unresolved_message(u.name);
    // Guards against an empty expectation, which would match an empty error output.
    EXPECT_NE(expected.find("_host_counter"), std::string::npos);
    EXPECT_EQ(r.err, expected);
    EXPECT_FALSE(dir_.exists("m.plk")) << "a failed build leaves no module, not even the old one";
    EXPECT_FALSE(dir_.exists("plk_tmp.o"));
}

TEST_F(BuildWithToolchain, CxxModuleGetsStartupCodeInOneLink) {
    compile_source(dir_.path(), toolchain_data("ctors.cpp"));
    RunResult r = build({"-U", "-o", "c.plk", "ctors.o"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(link_count(), 1) << "the start-up objects predicted from ctors.o go with the link";
    ParsedModule m = module("c.plk");
    expect_module_matches(m, last_link());
    // The offsets were already compared with the linker output; this rules out that both sides
    // agreed on -1.
    EXPECT_GE(m.init_offset, 0);
    EXPECT_GE(m.fini_offset, 0);
    std::vector<std::string> exports = export_names(m);
    // __Z10cxx_exporti is the mangled name of cxx_export(int) with the leading underscore of i386
    // COFF.
    for (const char* name : {"__Z10cxx_exporti", "_c_linkage_export", "_registered_object"})
        EXPECT_TRUE(has_name(exports, name)) << name;
    EXPECT_TRUE(has_name(unresolved_names(m), "_host_log"));
    for (const char* temp : {"plk_tmp.o", "plk_tmpi.o", "plk_tmpf.o"})
        EXPECT_FALSE(dir_.exists(temp)) << temp;
}

// The start-up objects are predicted from the input objects alone: a constructor that an
// archive member brings is found in the linker output, and the link runs again with the object
// that calls it, as it would have without the prediction.
TEST_F(BuildWithToolchain, ArchiveMemberWithAConstructorTakesASecondLink) {
    // Without unwind tables there are no frames to register, so the constructor alone accounts for
    // the second link, and _fini stays absent.
    const std::vector<std::string> plain = {"-O2", "-fno-asynchronous-unwind-tables"};
    // The call to member_value is what pulls member.o out of the archive; its constructor comes
    // along with it.
    compile_text(dir_.path(), "caller.c",
                 "int member_value(void);\n"
                 "int caller(void) { return member_value() + 1; }\n",
                 plain);
    make_archive(
        dir_.path(), "libmember.a",
        {compile_text(dir_.path(), "member.c",
                      "static int value;\n"
                      "__attribute__((constructor)) static void start(void) { value = 41; }\n"
                      "int member_value(void) { return value; }\n",
                      plain)});
    RunResult r = build({"-o", "m.plk", "caller.o", "libmember.a"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(link_count(), 2);
    ParsedModule m = module("m.plk");
    expect_module_matches(m, last_link());
    EXPECT_GE(m.init_offset, 0);
    EXPECT_EQ(m.fini_offset, -1);
    for (const char* temp : {"plk_tmp.o", "plk_tmpi.o", "plk_tmpf.o"})
        EXPECT_FALSE(dir_.exists(temp)) << temp;
}

TEST_F(BuildWithToolchain, LegacyModuleHoldsTheWholeImage) {
    compile_source(dir_.path(), toolchain_data("standalone.c"),
                   {"-fno-asynchronous-unwind-tables"});
    // The -1 form takes the output name, the entry symbol and then the inputs.
    RunResult r = build({"-1", "s.plk", "_standalone_entry", "standalone.o"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(link_count(), 1);
    Expected x = expected_from(last_link());
    // The layout built below has no place for unresolved symbols, so the object must not have any.
    ASSERT_TRUE(x.unresolved.empty());
    ASSERT_LT(x.section_file_size, x.section_size) << "the object should have uninitialised data";
    uint32_t entry = 0;
    for (const ParsedExport& e : x.exports)
        if (e.name == "_standalone_entry") entry = e.offset;

    std::vector<uint8_t> expected;
    // The header is four 32-bit words, low byte first: 0x314B4C50 is written as 50 4C 4B 31. The
    // entry offset, the full section size and the relocation count follow.
    for (uint32_t v : {0x314B4C50u, entry, x.section_size, uint32_t(x.relocations.size())})
        for (int i = 0; i < 4; ++i) expected.push_back(static_cast<uint8_t>(v >> (8 * i)));
    std::vector<uint8_t> image = x.section;
    // This format stores the uninitialised part too, as zeros, so the image is section_size bytes
    // long.
    std::fill(image.begin() + x.section_file_size, image.end(), 0);
    expected.insert(expected.end(), image.begin(), image.end());
    // The relocation offsets come straight after the image, in the same order as in x.relocations.
    for (uint32_t v : x.relocations)
        for (int i = 0; i < 4; ++i) expected.push_back(static_cast<uint8_t>(v >> (8 * i)));
    EXPECT_EQ(read_file(dir_.file("s.plk")), expected);

    // The extended module of the same object (no constructors, no frames: one link, same
    // linker output) stores the same image up to the uninitialised data.
    r = build({"-o", "s_ext.plk", "standalone.o"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The count includes the legacy build's link, so 2 means this build linked once.
    ASSERT_EQ(link_count(), 2);
    ParsedModule m = module("s_ext.plk");
    expect_module_matches(m, last_link());
    EXPECT_EQ(m.image, std::vector<uint8_t>(image.begin(), image.begin() + x.section_file_size));
    EXPECT_EQ(m.relocations, x.relocations);
}

// 3 calls to _ext_fn, `absolute` references to _ext_data and `own` references to the module's
// own data: more than 65,535 relocations make the linker write the count in an extra entry.
std::string many_relocations(int absolute, int own) {
    std::string text = ".text\n.globl _code\n_code:\n";
    // Each call is one opcode byte and a 4-byte field, so the three PC-relative fields lie at
    // offsets 1, 6 and 11 of this code.
    for (int i = 0; i < 3; ++i) text += "  call _ext_fn\n";
    text += "  ret\n.data\n.globl _table\n_table:\n";
    for (int i = 0; i < absolute; ++i) text += "  .long _ext_data\n";
    for (int i = 0; i < own; ++i) text += "  .long _table\n";
    return text;
}

TEST_F(BuildWithToolchain, SeventyThousandRelocations) {
    // 3 + 40,000 + 30,000 = 70,003 relocations, above the 65,535 that a section header's 16-bit
    // count can hold.
    assemble_text(dir_.path(), "many.s", many_relocations(40000, 30000));
    RunResult r = build({"-U", "-o", "many.plk", "many.o"});
    ASSERT_EQ(r.status, 0) << r.err;
    ParsedModule m = module("many.plk");
    // Only the references to _table count here; those to the two external symbols are held in the
    // unresolved entries.
    EXPECT_EQ(m.reloc_count, 30000u);
    ASSERT_EQ(m.unresolved.size(), 2u);
    // Checks by name, so these facts do not depend on the order of the two entries.
    for (const ParsedUnresolved& u : m.unresolved) {
        if (u.name == "_ext_fn") {
            EXPECT_EQ(u.relative.size(), 3u);
            EXPECT_TRUE(u.absolute.empty());
        } else {
            EXPECT_EQ(u.name, "_ext_data");
            EXPECT_TRUE(u.relative.empty());
            EXPECT_EQ(u.absolute.size(), 40000u);
        }
    }
    expect_module_matches(m, last_link());

    // The same output name without -U: the build must fail and also remove the module made above.
    // 40,003 open references still give just two messages.
    r = build({"-o", "many.plk", "many.o"});
    EXPECT_EQ(r.status, 253);
    std::string expected;
    for (const ParsedUnresolved& u : expected_from(last_link()).unresolved)
        expected += unresolved_message(u.name);
    EXPECT_EQ(r.err, expected);
    EXPECT_FALSE(dir_.exists("many.plk"));
}

TEST_F(BuildWithToolchain, TooManyReferencesToOneSymbol) {
    // All 70,000 absolute references go to one symbol, whereas the 40,000 in the test above were
    // accepted.
    assemble_text(dir_.path(), "one.s", many_relocations(70000, 0));
    // -U is needed to get this far; without it the open symbols would be reported as unresolved
    // instead.
    RunResult r = build({"-U", "-o", "one.plk", "one.o"});
    EXPECT_EQ(r.status, 252);
    EXPECT_EQ(r.err, tool_binary() +
                         ": FATAL ERROR: too many relocations for unresolved symbol `_ext_data'\n");
    EXPECT_FALSE(dir_.exists("one.plk"));
    EXPECT_FALSE(dir_.exists("plk_tmp.o"));
}

// An absolute symbol set in another object: its value does not move with the module.
TEST_F(BuildWithToolchain, AbsoluteSymbolKeepsItsValue) {
    assemble_text(dir_.path(), "k.s", ".globl _K\n.set _K, 0x1234\n");
    assemble_text(dir_.path(), "use.s",
                  ".text\n.globl _get_k\n_get_k:\n  movl $_K+8, %eax\n  ret\n"
                  ".data\n.globl _k_table\n_k_table:\n  .long _K\n  .long _get_k\n");
    RunResult r = build({"-o", "k.plk", "k.o", "use.o"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Leaving out _K is only a warning; the build succeeds.
    EXPECT_EQ(r.err, tool_binary() + ": warning: absolute symbol `_K' is not exported\n");
    ParsedModule m = module("k.plk");
    expect_module_matches(m, last_link());
    EXPECT_FALSE(has_name(export_names(m), "_K"));
    uint32_t get_k = 0, table = 0;
    // Relies on the module having just two exports: whatever is not _get_k is taken for _k_table.
    for (const ParsedExport& e : m.exports) (e.name == "_get_k" ? get_k : table) = e.offset;
    // The movl has a one-byte opcode, so its constant starts at get_k + 1: 0x1234 + 8 = 0x123C.
    EXPECT_EQ(get_u32(m.image.data() + get_k + 1), 0x123Cu);
    EXPECT_EQ(get_u32(m.image.data() + table), 0x1234u);
    // A field to the module's own contents holds the target's offset, which is why it, unlike the
    // two fields with _K, needs a relocation.
    EXPECT_EQ(get_u32(m.image.data() + table + 4), get_k);
    EXPECT_EQ(m.relocations, std::vector<uint32_t>{table + 4}) << "only the module's own address";

    // A PC-relative reference to it cannot be expressed.
    assemble_text(dir_.path(), "call.s", ".text\n.globl _call_k\n_call_k:\n  call _K\n");
    r = build({"-o", "c.plk", "k.o", "call.o"});
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(r.err, tool_binary() +
                         ": linker output file `plk_tmp.o' has a PC-relative "
                         "reference to the absolute symbol `_K'\n");
    EXPECT_FALSE(dir_.exists("c.plk"));
}

// Two gigabytes of uninitialised data in a linker output of that size: the tool reads and keeps
// only what the module stores, so its memory stays small.
TEST_F(BuildWithToolchain, GigabytesOfUninitialisedDataCostNoMemory) {
    // 0x7ff00000 bytes is 2 GiB less 1 MiB.
    compile_text(dir_.path(), "big.c", "char big[0x7ff00000];\nint get(int i) { return big[i]; }\n",
                 {"-fno-asynchronous-unwind-tables"});
    RunResult r = build({"-o", "big.plk", "big.o"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The limit is 64 MiB, counted in KiB.
    EXPECT_LT(r.peak_kib, 64 * 1024);  // the linker and the copies it keeps included
    const std::string linked = last_link();

    // This test does its own checks because expected_from would load the whole section, all of the
    // nearly 2 GiB, into memory.
    std::map<std::string, uint32_t> values;
    // If no .bss symbol turned up, this start value would make the comparison with
    // section_file_size fail.
    uint32_t bss = UINT32_MAX;  // the lowest .bss symbol
    for (const NmSymbol& s : nm_symbols(linked)) {
        values[s.name] = s.value;
        if (s.name == ".bss") bss = std::min(bss, s.value);
    }
    const SectionInfo section = section_infos(linked).at(0);
    ParsedModule m = module("big.plk");
    EXPECT_EQ(m.section_size, section.size);
    EXPECT_GE(m.section_size, 0x7ff00000u);
    EXPECT_EQ(m.section_file_size, bss);
    std::vector<std::string> names = export_names(m);
    EXPECT_TRUE(has_name(names, "_big") && has_name(names, "_get"));
    // at() throws for an export that nm does not list, so an invented name fails the test as well.
    for (const ParsedExport& e : m.exports) EXPECT_EQ(e.offset, values.at(e.name)) << e.name;
    // The stored image: the linker output's first bytes of the section, its one field (the
    // address of big) brought to the module's shape: the PE flavour's addend plus the symbol.
    std::ifstream in(linked, std::ios::binary);
    in.seekg(section.file_offset);
    // Sized by the stored part only, so the uninitialised data is not read.
    std::vector<uint8_t> stored(m.section_file_size);
    in.read(reinterpret_cast<char*>(stored.data()), static_cast<std::streamsize>(stored.size()));
    std::vector<ObjdumpRelocation> relocations = objdump_relocations(linked);
    ASSERT_EQ(relocations.size(), 1u);
    ASSERT_EQ(relocations[0].type, "dir32");
    const uint32_t at = relocations[0].offset;
    // The field is 4 bytes wide and must lie wholly within the stored bytes before it is changed.
    ASSERT_LE(at + 4, stored.size());
    // With an addend of 0 and the symbol at 0x40, for example, the field becomes 0x40, the
    // target's offset in the module.
    set_u32(stored.data() + at, get_u32(stored.data() + at) + values.at(relocations[0].symbol));
    EXPECT_EQ(m.image, stored);
}

}  // namespace
}  // namespace plk::test
