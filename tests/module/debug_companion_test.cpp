// The debug companion made from crafted linker outputs of both flavours, read back with readelf.
#include "module/debug_companion.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module/field_shape.hpp"
#include "module/module_fixture.hpp"
#include "testlib/captured_output.hpp"
#include "testlib/files.hpp"

namespace plk::test {
namespace {

constexpr uint32_t pe_flags = 0xE0300060;  // as the PE linker marks the section (code, data)
constexpr uint32_t classic_flags = 0x20;   // STYP_TEXT
constexpr uint16_t function_type = 0x20;   // n_type of a function
constexpr uint16_t reloc_secrel32 = 11;

// A linker output with code, a function `_f` at 0x10 and a static one `_s` at 4, and a debugging
// section whose two fields refer to `_f` (absolute) and to its own section symbol at 4
// (section-relative), holding 3 and 2.
CoffBuilder with_debugging_section(uint32_t flags) {
    CoffBuilder b = single_section(std::vector<uint8_t>(0x20, 0x90));
    b.sections[0].flags = flags;
    CoffSymbol f = defined("_f", 0x10);
    f.type = function_type;
    CoffSymbol s = defined("_s", 4, coff::c_stat);
    s.type = function_type;
    const uint32_t f_index = b.add_symbol(f);
    b.add_symbol(s);
    const uint32_t section_index = b.add_symbol(
        CoffSymbol{.name = ".debug_l", .value = 4, .scnum = 2, .sclass = coff::c_stat});
    CoffSection debug;
    debug.name = ".debug_l";
    debug.contents = {3, 0, 0, 0, 2, 0, 0, 0};
    debug.flags = flags == pe_flags ? 0x42100040 : 0;
    debug.relocations = {{0, f_index, coff::reloc_addr32}, {4, section_index, reloc_secrel32}};
    b.sections.push_back(debug);
    return b;
}

std::string readelf(const std::string& path, const std::vector<std::string>& options) {
    std::vector<std::string> argv{"readelf"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(path);
    RunResult r = run_program(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
}

TEST(DebugCompanion, FieldsOfBothFlavoursHoldOffsetsAndSymbolsLoseTheirUnderscore) {
    const struct {
        const char* flavour;
        uint32_t flags;
        const char* fields;  // readelf's hex dump of the debugging section
    } cases[] = {
        // PE keeps the addend relative to the symbol: the symbol's value is added.
        {"pe", pe_flags, "0x00000000 13000000 06000000"},
        // Classic output holds final values already.
        {"classic", classic_flags, "0x00000000 03000000 02000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flavour);
        const ObjectImage image = load_image(with_debugging_section(c.flags));
        const SymbolRecords records(image);
        const FieldShape shape = shape_fields(image, records);
        TempDir dir;
        const std::string path = dir.file("m.plk.debug");
        ASSERT_TRUE(write_file(path, debug_companion(image, records, shape)));

        EXPECT_NE(readelf(path, {"-h"}).find("Intel 80386"), std::string::npos);
        EXPECT_NE(readelf(path, {"-x", ".debug_l"}).find(c.fields), std::string::npos)
            << readelf(path, {"-x", ".debug_l"});
        const std::string symbols = readelf(path, {"-sW"});
        EXPECT_NE(symbols.find("00000004    12 FUNC    LOCAL  DEFAULT    1 s\n"), std::string::npos)
            << symbols;
        EXPECT_NE(symbols.find("00000010    16 FUNC    GLOBAL DEFAULT    1 f\n"), std::string::npos)
            << symbols;
        // The module's section: no stored bytes, all of its 0x20 bytes from address 0.
        EXPECT_NE(
            readelf(path, {"-SW"}).find(".text             NOBITS          00000000 000000 000020"),
            std::string::npos)
            << readelf(path, {"-SW"});
    }
}

TEST(DebugCompanion, RelocationsOutsideTheSectionOrOfOtherTypesEndTheRun) {
    const struct {
        const char* what;
        uint32_t vaddr;
        uint16_t type;
        std::string message;
    } cases[] = {
        {"beyond", 6, coff::reloc_addr32, "linker output file `plk_tmp.o' is corrupt\n"},
        {"pc-relative", 0, coff::reloc_rel32,
         "linker output file `plk_tmp.o' has a relocation of unsupported type 20 in `.debug_l'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CoffBuilder b = with_debugging_section(pe_flags);
        b.sections[1].relocations[0].vaddr = c.vaddr;
        b.sections[1].relocations[0].type = c.type;
        const ObjectImage image = load_image(b);
        const SymbolRecords records(image);
        const FieldShape shape = shape_fields(image, records);
        CapturedOutput err(stderr);
        const std::optional<RunExit> exit =
            run_exit([&] { debug_companion(image, records, shape); });
        ASSERT_TRUE(exit.has_value());
        EXPECT_EQ(exit->status, status_file);
        EXPECT_NE(err.text().find(c.message), std::string::npos);
    }
}

}  // namespace
}  // namespace plk::test
