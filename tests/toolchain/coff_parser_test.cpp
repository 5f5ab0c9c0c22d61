// The test library's COFF reader: what CoffBuilder writes reads back as it was built, and a real
// object of the tool chain reads as objdump and nm list it.
#include "testlib/coff_parser.hpp"

#include <gtest/gtest.h>

#include <map>

#include "testlib/coff_builder.hpp"
#include "testlib/toolchain.hpp"

namespace plk::test {
namespace {

// The object is built to hold the cases where a reader can lose its place: an optional header, a
// section without bytes, an auxiliary entry, long names and an overflowing relocation count.
TEST(CoffParser, ReadsBackWhatTheBuilderWrote) {
    CoffBuilder b = single_section({1, 2, 3, 4, 5, 6, 7, 8});
    // The optional header lies between the file header and the section headers, so a reader that
    // ignored its size would take the section table from the wrong place.
    b.opthdr = 28;
    b.sections.push_back({.name = ".bss", .size = 64, .stored = false, .flags = 0x80});
    // The auxiliary entry fills a table slot of its own: the next symbol has index 2 though it is
    // second in parsed.symbols.
    b.add_symbol({.name = ".text", .sclass = coff::c_stat, .numaux = 1, .aux = section_aux(8)});
    const uint32_t long_name = b.add_symbol({.name = "_a_name_longer_than_eight", .value = 4});
    // This name would fit the eight-byte field; forcing it into the string table tests that form
    // for a short name too.
    b.add_symbol({.name = "_short", .scnum = 0, .force_string_table = true, .type = 0x20});
    for (uint32_t j = 0; j < 70000; ++j)  // beyond the 16-bit count
        b.sections[0].relocations.push_back({j % 5, long_name, coff::reloc_addr32});

    ParsedCoff parsed = parse_coff(b.build());
    ASSERT_EQ(parsed.sections.size(), 2u);
    EXPECT_EQ(parsed.sections[0].name, ".text");
    EXPECT_EQ(parsed.sections[0].contents, b.sections[0].contents);
    ASSERT_EQ(parsed.sections[0].relocations.size(), 70000u);
    // The last entry has offset 4; a table read one entry out of step would give 3 here.
    EXPECT_EQ(parsed.sections[0].relocations[69999].vaddr, 69999u % 5);
    EXPECT_EQ(parsed.sections[0].relocations[69999].symndx, long_name);
    EXPECT_EQ(parsed.sections[1].name, ".bss");
    EXPECT_EQ(parsed.sections[1].size, 64u);
    EXPECT_TRUE(parsed.sections[1].contents.empty());
    ASSERT_EQ(parsed.symbols.size(), 3u);
    EXPECT_EQ(parsed.symbols[0].numaux, 1);
    EXPECT_EQ(parsed.symbols[1].index, long_name);
    EXPECT_EQ(parsed.symbols[1].name, "_a_name_longer_than_eight");
    EXPECT_EQ(parsed.symbols[1].value, 4u);
    EXPECT_EQ(parsed.symbols[2].name, "_short");
    EXPECT_EQ(parsed.symbols[2].scnum, 0);
    EXPECT_EQ(parsed.symbols[2].type, 0x20);
}

TEST(CoffParser, ReadsARealObjectAsObjdumpAndNmList) {
    PLK_REQUIRE_TOOLCHAIN();
    TempDir dir;
    // The source yields initialised, uninitialised and constant data, address relocations in
    // words, a call to an undefined function and a name too long for the symbol's own field.
    const std::string object = compile_text(dir.path(), "o.c",
                                            "extern int printf(const char*, ...);\n"
                                            "int counter = 3; static int hidden;\n"
                                            "const char* const words[] = {\"a\", \"b\"};\n"
                                            "int a_function_with_a_long_name(void) {\n"
                                            "    return printf(words[counter & 1]) + hidden;\n"
                                            "}\n");
    ParsedCoff parsed = parse_coff(read_file(object));

    std::vector<SectionInfo> sections = section_infos(object);
    ASSERT_EQ(parsed.sections.size(), sections.size());
    std::map<std::string, size_t> relocations;
    for (const ObjdumpRelocation& r : objdump_relocations(object)) ++relocations[r.type];
    size_t parsed_relocations = 0;
    for (size_t k = 0; k < sections.size(); ++k) {
        EXPECT_EQ(parsed.sections[k].name, sections[k].name);
        EXPECT_EQ(parsed.sections[k].size, sections[k].size) << sections[k].name;
        // A section without stored bytes has no file position worth comparing.
        if (!parsed.sections[k].contents.empty()) {
            EXPECT_EQ(parsed.sections[k].scnptr, sections[k].file_offset) << sections[k].name;
        }
        parsed_relocations += parsed.sections[k].relocations.size();
    }
    // A type that objdump did not list counts as zero, since operator[] inserts it.
    EXPECT_EQ(parsed_relocations, relocations["dir32"] + relocations["DISP32"]);

    std::map<std::string, uint32_t> defined, listed;
    // Section numbers above zero leave out undefined symbols such as _printf; the storage class
    // leaves out statics such as hidden.
    for (const ParsedSymbol& s : parsed.symbols)
        if (s.sclass == coff::c_ext && s.scnum > 0) defined[s.name] = s.value;
    for (const NmSymbol& s : nm_symbols(object))
        if (s.type == 'T' || s.type == 'D' || s.type == 'R') listed[s.name] = s.value;
    EXPECT_EQ(defined, listed);
    // Two empty maps would also be equal, so one known name must be present.
    EXPECT_EQ(defined.count("_a_function_with_a_long_name"), 1u);
}

}  // namespace
}  // namespace plk::test
