// The module's tables against nm and objdump on the same output of the real linker.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>

#include "module/build_module.hpp"
#include "module_fixture.hpp"
#include "testlib/toolchain.hpp"

namespace plk::test {
namespace {

// Each line of this program gives the comparison something to find. The static `local_data` must
// stay out of the exports, `zeroed` makes the uninitialised tail, `ptr` and `msg` are data words
// that hold addresses, and `printf` and `counter_ext` are left undefined.
constexpr const char* source = R"(
extern int printf(const char*, ...);
extern int counter_ext;
static int local_data = 5;
int table[4] = {1, 2, 3, 4};
int* ptr = &table[2];
int zeroed[8];
const char* msg = "hello";
int get(void) { return local_data + counter_ext + zeroed[1]; }
void say(void) { printf(msg); printf("%d", get()); counter_ext++; }
)";

class RealLinker : public InTempDir {};

TEST_F(RealLinker, TablesAgreeWithNmAndObjdump) {
    PLK_REQUIRE_TOOLCHAIN();
    std::string object =
        compile_text(dir_.path(), "m.c", source, {"-fno-asynchronous-unwind-tables"});
    // `build_module` below is handed only the settings and an empty word list, so the test counts
    // on it picking up the linker output under this name.
    std::string linked = link_like_tool(dir_.path(), "plk_tmp.o", {object});
    std::vector<NmSymbol> symbols = nm_symbols(linked);
    std::vector<ObjdumpRelocation> relocations = objdump_relocations(linked);
    std::vector<SectionInfo> sections = section_infos(linked);
    // Everything below reads `sections[0]` and takes symbol values and relocation offsets as
    // offsets into that one section.
    ASSERT_EQ(sections.size(), 1u);

    ModuleSettings options = default_options(dir_.file("m.plk"));
    options.allow_unresolved = true;
    std::vector<std::string> linker_words;
    auto exit = run_exit([&] { build_module(options, linker_words); });
    ASSERT_FALSE(exit) << exit->message;
    ParsedModule module = parse_extended_module(read_file(dir_.file("m.plk")));

    // Exports: the defined external symbols in table order, without the start-up bounds.
    std::vector<std::pair<std::string, uint32_t>> expected_exports, exports;
    std::set<std::string> undefined_names;
    // Starting from the section size means that output without a `.bss` symbol would count as file
    // data to its end; otherwise the lowest `.bss` symbol wins.
    uint32_t bss_start = sections[0].size;
    for (const NmSymbol& s : symbols) {
        if (s.type == 'U') undefined_names.insert(s.name);
        if (s.name == ".bss") bss_start = std::min(bss_start, s.value);
        bool reserved = s.name.starts_with("zorva_") || s.name.starts_with("___EH_FRAME_");
        // nm prints the type of a local symbol in lower case, so `local_data` drops out here. The
        // cast keeps `isupper` defined for a negative char.
        if (s.type != 'U' && std::isupper(static_cast<unsigned char>(s.type)) && !reserved)
            expected_exports.emplace_back(s.name, s.value);
    }
    for (const ParsedExport& e : module.exports) exports.emplace_back(e.name, e.offset);
    EXPECT_EQ(exports, expected_exports);
    EXPECT_EQ(module.section_size, sections[0].size);
    EXPECT_EQ(module.section_file_size, bss_start);
    EXPECT_LT(bss_start, sections[0].size);  // zeroed[] is uninitialised data
    // The fields as the linker itself puts them for a section at address 0.
    std::vector<uint8_t> at_zero = section_at_address_zero(linked);
    EXPECT_EQ(module.image, std::vector<uint8_t>(at_zero.begin(), at_zero.begin() + bss_start));

    // Unresolved references per name, absolute ones stored in reverse; the rest of the
    // absolute references form the relocation list.
    std::map<std::string, ParsedUnresolved> expected_unresolved;
    std::vector<uint32_t> expected_list;
    for (const ObjdumpRelocation& r : relocations) {
        bool relative = r.type == "DISP32";
        if (undefined_names.count(r.symbol)) {
            // The entry is created by the first reference, so an undefined symbol that nothing
            // refers to gets none and is left out of the expected order below.
            ParsedUnresolved& u = expected_unresolved[r.symbol];
            u.name = r.symbol;
            // Inserting at the front turns offsets met as 0x10, 0x20 into 0x20, 0x10, while
            // relative ones keep objdump's order.
            if (relative)
                u.relative.push_back(r.offset);
            else
                u.absolute.insert(u.absolute.begin(), r.offset);
        } else if (!relative) {
            // A relative reference to a defined symbol reaches neither branch: both ends lie in
            // the one section and move together, so loading changes nothing in it.
            expected_list.push_back(r.offset);
        }
    }
    std::vector<std::string> expected_order, order;  // symbol-table order
    for (const NmSymbol& s : symbols) {
        if (s.type == 'U' && expected_unresolved.count(s.name)) expected_order.push_back(s.name);
    }
    for (const ParsedUnresolved& u : module.unresolved) order.push_back(u.name);
    EXPECT_EQ(order, expected_order);
    for (const ParsedUnresolved& u : module.unresolved) {
        // Stopping here matters, because `operator[]` below would quietly create an empty entry
        // for an unexpected name.
        ASSERT_TRUE(expected_unresolved.count(u.name)) << u.name;
        EXPECT_EQ(u.relative, expected_unresolved[u.name].relative) << u.name;
        EXPECT_EQ(u.absolute, expected_unresolved[u.name].absolute) << u.name;
    }
    // Without this check the loops above could pass with both sides empty.
    EXPECT_TRUE(expected_unresolved.count("_printf") && expected_unresolved.count("_counter_ext"));
    EXPECT_EQ(module.relocations, expected_list);
    EXPECT_EQ(module.reloc_count, expected_list.size());
    EXPECT_EQ(module.init_offset, -1);
    EXPECT_TRUE(module.description.empty());
}

}  // namespace
}  // namespace plk::test
