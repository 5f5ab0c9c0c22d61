// Symbols that stand for others in PE-flavour output: undefined twins of defined symbols and weak
// externals, resolved as the final link would, and seen alike by the walk, the relocation list
// and the shaped fields. Classic output is taken as it is.
#include "module/symbol_records.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "module/field_shape.hpp"
#include "module_fixture.hpp"
#include "testlib/captured_output.hpp"

namespace plk::test {
namespace {

// The flags alone select the flavour: the first and the last case hold the same two `_f` symbols,
// yet the twin binds to 0x10 under these flags and stays unresolved under the classic ones.
constexpr uint32_t pe_flags = 0xE0300060;
constexpr uint32_t classic_flags = 0x20;
constexpr uint8_t c_weakext = 105;

// The symbol is undefined (section number 0) and carries one auxiliary record. Cases pass tag
// index 1 whether the default stands before or after the weak external, so a lookup that followed
// the tag would bind some of them wrongly.
CoffSymbol weak_external(const std::string& name, uint32_t tag_index) {
    std::vector<uint8_t> aux;
    add_u32(aux, tag_index);  // the tag index, which nothing may trust
    add_u32(aux, 2);          // search the libraries
    return CoffSymbol{.name = name, .scnum = 0, .sclass = c_weakext, .numaux = 1, .aux = aux};
}

// One object to build and what each consumer must make of it. An empty `unresolved` also tells the
// test to expect the absolute field in the relocation list.
struct Case {
    std::string what;
    uint32_t flags;
    // Symbols after .text; a reference of each kind to the symbol named by `target` (its index
    // among these symbols): ADDR32 at 0x00, REL32 at 0x08.
    std::vector<CoffSymbol> symbols;
    // Counts from the first entry of `symbols`, not from the start of the object's symbol table;
    // the test translates it through `indexes`.
    size_t target;
    // Keyed by name, so neither the order of the exports nor a second export of the same name is
    // checked.
    std::map<std::string, uint32_t> exports;
    std::vector<std::string> unresolved;
    // The fields as the module stores them; for an unresolved target the format's shape.
    uint32_t addr32 = 0;
    // For a bound target this is the symbol's offset less 0x0C, the end of the four-byte field at
    // 0x08. A symbol at 0x10 gives 4; one at 0x04 gives 0xFFFFFFF8, a jump back by 8.
    uint32_t rel32 = 0;
};

TEST(StandInSymbols, BoundAsTheFinalLinkWouldBindThem) {
    // With no symbol value to add, the field holds just minus its own end: 0 - 0x0C wraps to
    // 0xFFFFFFF4. The classic case expects 0 instead, the field as the section already had it.
    const uint32_t unresolved_rel32 = -(0x08u + 4);
    // A default is recognised by a name of the form `.weak._h._x`. In `.weak._a.b._x.y` neither
    // the first dot after the prefix nor the last one ends the right name: they would give `_a`
    // and `_a.b._x`, while the weak external is `_a.b`. The `_m` case has such a helper too, but
    // in section -1 with value 0, and that must count as no definition at all.
    const std::vector<Case> cases = {
        {"undefined twin of a defined symbol",
         pe_flags,
         {defined("_f", 0x10), undefined("_f")},
         1,
         {{"_f", 0x10}},
         {},
         0x10,
         uint32_t{0x10} - 0x0C},
        {"long names, and one name stored inline and in the string table",
         pe_flags,
         {defined("__ZNSt6vectorIiSaIiEE17_M_realloc_insertIJRKiEEEvN9__gnu_cxx", 0x10),
          undefined("__ZNSt6vectorIiSaIiEE17_M_realloc_insertIJRKiEEEvN9__gnu_cxx"),
          defined("_g", 0x1C), CoffSymbol{.name = "_g", .scnum = 0, .force_string_table = true}},
         3,
         {{"__ZNSt6vectorIiSaIiEE17_M_realloc_insertIJRKiEEEvN9__gnu_cxx", 0x10}, {"_g", 0x1C}},
         {},
         0x1C,
         uint32_t{0x1C} - 0x0C},
        {"names of 13 to 17 bytes that share their first bytes: the one of 16",
         pe_flags,
         {undefined("_abcdefghijklmno"), defined("_abcdefghijklmn", 0x10),
          defined("_abcdefghijklmnop", 0x14), defined("_abcdefghijklmno", 0x18)},
         0,
         {{"_abcdefghijklmn", 0x10}, {"_abcdefghijklmnop", 0x14}, {"_abcdefghijklmno", 0x18}},
         {},
         0x18,
         uint32_t{0x18} - 0x0C},
        // The names are matched by a digest of their hash first: these two have the same one.
        {"a name of the same digest as a twin's, told apart by its text",
         pe_flags,
         {undefined("_twin6063"), undefined("_twin13360"), defined("_twin13360", 0x10)},
         0,
         {{"_twin13360", 0x10}},
         {"_twin6063"},
         0,
         unresolved_rel32},
        {"a twin whose name has the digest of another twin's, bound to its own",
         pe_flags,
         {undefined("_twin6063"), undefined("_twin13360"), defined("_twin6063", 0x14),
          defined("_twin13360", 0x10)},
         1,
         {{"_twin6063", 0x14}, {"_twin13360", 0x10}},
         {},
         0x10,
         uint32_t{0x10} - 0x0C},
        {"a definition whose name ends the string table within 16 bytes",
         pe_flags,
         {undefined("_abcdefghijkl"), defined("_abcdefghijklmnop", 0x14),
          defined("_abcdefghijkl", 0x1C)},
         0,
         {{"_abcdefghijklmnop", 0x14}, {"_abcdefghijkl", 0x1C}},
         {},
         0x1C,
         uint32_t{0x1C} - 0x0C},
        {"several twins and definitions: the first definition",
         pe_flags,
         {undefined("_f"), defined("_f", 0x14), undefined("_f"), defined("_f", 0x18)},
         2,
         {{"_f", 0x14}},  // both definitions are exported, the first is looked up
         {},
         0x14,
         uint32_t{0x14} - 0x0C},
        {"weak external with a strong definition",
         pe_flags,
         {weak_external("_h", 3), defined("_h", 0x18), defined(".weak._h._x", 0x04)},
         0,
         {{"_h", 0x18}},
         {},
         0x18,
         uint32_t{0x18} - 0x0C},
        {"weak external bound to its default",
         pe_flags,
         {defined(".weak._h._x", 0x04), weak_external("_h", 1)},
         1,
         {{"_h", 0x04}},
         {},
         0x04,
         uint32_t{0x04} - 0x0C},
        {"weak external whose tag index names another symbol",
         pe_flags,
         {defined("_other", 0x30), weak_external("_h", 1), defined(".weak._h._x", 0x04)},
         1,
         {{"_other", 0x30}, {"_h", 0x04}},
         {},
         0x04,
         uint32_t{0x04} - 0x0C},
        {"weak external of 16 bytes: its name read from the string table, found from its default's",
         pe_flags,
         {weak_external("_abcdefghijklmno", 1), defined(".weak._abcdefghijklmno._x", 0x08)},
         0,
         {{"_abcdefghijklmno", 0x08}},
         {},
         0x08,
         uint32_t{0x08} - 0x0C},
        {"weak external whose name holds dots",
         pe_flags,
         {weak_external("_a.b", 1), defined(".weak._a.b._x.y", 0x08)},
         0,
         {{"_a.b", 0x08}},
         {},
         0x08,
         uint32_t{0x08} - 0x0C},
        {"weak reference that nothing defines",
         pe_flags,
         {weak_external("_m", 1),
          CoffSymbol{.name = ".weak._m._x", .value = 0, .scnum = -1, .sclass = coff::c_ext}},
         0,
         {},
         {"_m"},
         0,
         unresolved_rel32},
        {"twin of a weak external",
         pe_flags,
         {weak_external("_h", 1), defined(".weak._h._x", 0x0C), undefined("_h")},
         2,
         {{"_h", 0x0C}},
         {},
         0x0C,
         uint32_t{0x0C} - 0x0C},
        {"classic output: a twin stays undefined",
         classic_flags,
         {defined("_f", 0x10), undefined("_f")},
         1,
         {{"_f", 0x10}},
         {"_f"},
         0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Zero bytes mean no addend in either field, so the stored values come from the binding
        // alone. 64 bytes also leave room for the highest symbol value used, 0x30.
        CoffBuilder b = single_section(std::vector<uint8_t>(64, 0));
        b.sections[0].flags = c.flags;
        b.add_symbol(defined(".text", 0, coff::c_stat));
        std::vector<uint32_t> indexes;
        // The relocations need the index that `add_symbol` returns, since a weak external's
        // auxiliary record also takes up room in the symbol table.
        for (const CoffSymbol& s : c.symbols) indexes.push_back(b.add_symbol(s));
        b.sections[0].relocations = {{0x00, indexes[c.target], coff::reloc_addr32},
                                     {0x08, indexes[c.target], coff::reloc_rel32}};
        // The expectations do not depend on the number of workers, so splitting the work must not
        // change which definition is found or the order of the unresolved names.
        for (unsigned workers : {1u, 3u}) {
            SCOPED_TRACE(workers);
            ScopedTableWorkers guard(workers);
            ObjectImage image = load_image(b);
            ModuleSettings options = default_options("/dev/null");
            options.allow_unresolved = true;
            // The capture has to be in place before the walk, as it is the walk's own messages
            // that are checked.
            CapturedOutput err(stderr);
            ModuleTables tables = walk_symbols(image, options);
            EXPECT_EQ(err.text(), "") << "no warning about the assembler's helpers";

            std::map<std::string, uint32_t> exports;
            // An entry is a four-byte offset, the name and its terminating zero, with no padding
            // after it. `_f` takes 4 + 2 + 1 = 7 bytes, so the next entry starts at 7.
            for (size_t at = 0; at < tables.export_table.size();) {
                const std::string name(reinterpret_cast<const char*>(&tables.export_table[at + 4]));
                // `emplace` keeps the entry already there, so of two exports of `_f`, at 0x14 and
                // 0x18, the map holds the one met first.
                exports.emplace(name, get_u32(&tables.export_table[at]));
                at += 4 + name.size() + 1;
            }
            EXPECT_EQ(exports, c.exports);
            std::vector<std::string> unresolved;
            for (size_t at = 0; at < tables.unresolved_table.size();) {
                // Two 16-bit counts open the entry, one for each kind of reference, and their sum
                // is needed to step over the offsets that follow the name. `_twin6063` with one
                // reference of each kind takes 4 + 9 + 1 + 2 * 4 = 22 bytes.
                const uint32_t count = get_u16(&tables.unresolved_table[at]) +
                                       get_u16(&tables.unresolved_table[at + 2]);
                const std::string name(
                    reinterpret_cast<const char*>(&tables.unresolved_table[at + 4]));
                unresolved.push_back(name);
                at += 4 + name.size() + 1 + size_t{count} * 4;
            }
            EXPECT_EQ(unresolved, c.unresolved);
            // A bound symbol's absolute field is relocated; an unresolved one's is the loader's.
            std::vector<uint8_t> list;
            // The offset is 0, so the expected list is four zero bytes, which differs from the
            // empty list by its length. The relative field at 0x08 is never listed.
            if (c.unresolved.empty()) add_u32(list, 0x00);
            EXPECT_EQ(
                std::vector<uint8_t>(tables.relocation_list.begin(), tables.relocation_list.end()),
                list);

            // The shape is worked out from the image with symbol records of its own, not from the
            // tables above, so this checks that both routes bind the target to the same
            // definition.
            const FieldShape shape = shape_fields(image, SymbolRecords(image));
            std::vector<uint8_t> stored(image.section_bytes.size());
            // `stored` is as long as the section, so the copy from offset 0 covers both fields.
            copy_shaped(image.section_bytes, shape, 0, stored);
            EXPECT_EQ(get_u32(&stored[0x00]), c.addr32);
            EXPECT_EQ(get_u32(&stored[0x08]), c.rel32);
        }
    }
}

}  // namespace
}  // namespace plk::test
