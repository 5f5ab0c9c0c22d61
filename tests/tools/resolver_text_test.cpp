/*
 * Checks the C source generated for a resolver by looking for exact fragments in it; nothing is
 * compiled here. The first tests pass lists of names straight to the generator. The later ones
 * write a module file, open it and generate from it, with a failing exit caught and returned as a
 * value so that its status and message can be compared.
 */
#include "tools/resolver_text.hpp"

#include <gtest/gtest.h>

#include "testlib/module_builder.hpp"
#include "testlib/run_exit.hpp"

using namespace plk::test;

namespace {

std::string text_of(const std::vector<std::string_view>& names) {
    return plk::resolver_text(names);
}

// Position of `needle` in `text`, failing the test when it is missing.
size_t position(const std::string& text, const std::string& needle) {
    size_t at = text.find(needle);
    // An ASSERT cannot be used in a function that returns a value, so after a miss the caller goes
    // on with npos.
    EXPECT_NE(at, std::string::npos) << needle << "\nin:\n" << text;
    return at;
}

}  // namespace

TEST(ResolverText, WritableNames) {
    struct Case {
        std::string name;
        bool writable;
    };
    // Bytes above 0x7f are accepted, while control characters, 0x7f, quotes and backslashes are
    // not. An L matters at the start of a name, as in "LC0", and does no harm later, as in "_late
    // L".
    const Case cases[] = {
        {"_printf", true},  {"_MessageBoxA@16", true},
        {"_a-b c'd", true},  // quoted for the assembler
        {"$x.y", true},     {"\xc3\xa4", true},
        {"_late L", true},  {"", false},
        {"_a\"b", false},   {"_a\\b", false},
        {"_a\nb", false},   {"_a\tb", false},
        {"_a\x7f", false},  {"LC0", false},  // the compiler's own labels
        {"Lload", false},                    // the import library's
    };
    for (const Case& c : cases)
        EXPECT_EQ(plk::resolver_name_writable(c.name), c.writable) << c.name;
}

TEST(ResolverText, ReferencesAndTableInModuleOrder) {
    // The names are deliberately not in alphabetical order, so a generator that sorted them would
    // fail.
    std::string text = text_of({"_zeta", "_alpha", "_host_scale"});
    // The assembler name carries its own quotes inside the C string, which is what lets names with
    // spaces or dashes through.
    size_t zeta = position(text, "extern char plk_s0[] __asm__(\"\\\"_zeta\\\"\");\n");
    size_t alpha = position(text, "extern char plk_s1[] __asm__(\"\\\"_alpha\\\"\");\n");
    size_t scale = position(text, "extern char plk_s2[] __asm__(\"\\\"_host_scale\\\"\");\n");
    EXPECT_LT(zeta, alpha);
    EXPECT_LT(alpha, scale);
    size_t names =
        position(text, "    \"_zeta\\000\"\n    \"_alpha\\000\"\n    \"_host_scale\\000\"\n");
    // Offsets count the terminating zero: "_zeta" takes 6 bytes, so "_alpha" starts at 6, and its
    // 7 bytes put "_host_scale" at 13. A pair of zeros ends the table.
    size_t table = position(text,
                            "    {plk_names + 0, plk_s0},\n"
                            "    {plk_names + 6, plk_s1},\n"
                            "    {plk_names + 13, plk_s2},\n"
                            "    {0, 0},\n};\n");
    EXPECT_LT(names, table);
    // Only presence matters from here on, so the returned positions are dropped. The constructor
    // and destructor attributes make the two functions run at load and unload without being
    // called.
    position(text, "__asm__(\"_plk_register_symbols\");");
    position(text, "__asm__(\"_plk_unregister_symbols\");");
    position(text, "__asm__(\"_plk_register\") __attribute__((constructor));");
    position(text, "__asm__(\"_plk_unregister\") __attribute__((destructor));");
}

TEST(ResolverText, NoNamesGiveAnEmptyTable) {
    // Without names the string array disappears altogether, and the table is left with just its
    // end marker.
    std::string text = text_of({});
    EXPECT_EQ(text.find("plk_s0"), std::string::npos);
    EXPECT_EQ(text.find("plk_names"), std::string::npos);
    position(text, "plk_symbols[] __asm__(\"_plk_symbols\") = {\n    {0, 0},\n};\n");
}

TEST(ResolverText, HighBytesAndQuestionMarksEscaped) {
    // The backslash between the question marks keeps this test's own source from containing a
    // trigraph; the generated text must escape them for the same reason. The first name has 5
    // bytes, so with its zero the second starts at 6.
    std::string text = text_of({"_x\xc3\xa4y", "_a?\?=b"});
    for (unsigned char c : text) EXPECT_LT(c, 0x80);
    position(text, "__asm__(\"\\\"_x\\303\\244y\\\"\")");
    position(text, "\"_x\\303\\244y\\000\"");
    position(text, "_a\\?\\?=b");
    // Each byte of the name counts once in the offsets, however it is written.
    position(text, "{plk_names + 6, plk_s1}");
}

// A module name equal to one the text defines would bind the reference to the table itself.
TEST(ResolverText, OwnNamesAvoidTheModulesNames) {
    // The plain name, suffix 1 and suffix 2 are each taken by one of these names, so 3 is the
    // first that is free for all. The four own names share one suffix, even _plk_names, which
    // clashes with nothing.
    std::string text = text_of({"_plk_symbols", "_plk_register_1", "_plk_unregister_2"});
    for (const char* own :
         {"_plk_names_3", "_plk_symbols_3", "_plk_register_3", "_plk_unregister_3"})
        position(text, std::string("__asm__(\"") + own + "\")");
    // The reference to the module's own _plk_symbols does not match this search, because its name
    // is written with escaped quotes.
    EXPECT_EQ(text.find("__asm__(\"_plk_symbols\")"), std::string::npos);
}

class ModuleResolverText : public InTempDir {
  protected:
    // The resolver's messages begin with its own name.
    const plk::test::ScopedProgramName name_{"zev3era"};
    // Opening and generating both happen inside run_exit, so a failure in either comes back as the
    // result. An empty result means success, and only then is text filled in.
    std::optional<plk::RunExit> text_for(const ModuleContents& contents, std::string& text) {
        write_bytes("m.plk", extended_module(contents));
        return run_exit([&] {
            plk::ModuleFile module = plk::open_extended_module("m.plk");
            text = plk::module_resolver_text(module);
        });
    }
};

TEST_F(ModuleResolverText, UnresolvedNamesOfTheModuleAndItsExportsAvoided) {
    ModuleContents contents;
    contents.exports = {"_plk_symbols", "_f"};
    contents.unresolved = {{"_host_mul", {4}, {}}, {"_host_scale", {}, {8, 12}}};
    std::string text;
    ASSERT_FALSE(text_for(contents, text));
    // "_host_mul" takes 9 bytes and a zero, hence offset 10 for the second name. The exported
    // _plk_symbols gets no entry but still counts as taken, which moves the table to suffix 1.
    position(text, "{plk_names + 0, plk_s0},\n    {plk_names + 10, plk_s1},\n    {0, 0},");
    position(text, "\"_host_mul\\000\"\n    \"_host_scale\\000\"");
    position(text, "__asm__(\"_plk_symbols_1\")");
    EXPECT_EQ(text.find("\\\"_f\\\""), std::string::npos);  // exports are not references
}

TEST_F(ModuleResolverText, NameThatCannotBeWrittenIsRefused) {
    ModuleContents contents;
    // One bad name refuses the whole module, even though "_ok" before it could be written.
    contents.unresolved = {{"_ok", {4}, {}}, {"_a\"b", {8}, {}}};
    std::string text;
    std::optional<plk::RunExit> exit = text_for(contents, text);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, plk::status_file);
    EXPECT_EQ(exit->message, "zev3era: m.plk: invalid symbol name `_a\"b'\n");
}

TEST_F(ModuleResolverText, UnresolvedTableOutsideItsBoundsIsRefused) {
    ModuleContents contents;
    contents.unresolved = {{"_a", {4}, {}}};
    std::vector<uint8_t> bytes = extended_module(contents);
    // The count is changed after the module is built, so it promises a second entry that the table
    // does not hold.
    put_u32(bytes, field::unresolved_count, 2);
    write_bytes("m.plk", bytes);
    std::optional<plk::RunExit> exit =
        run_exit([] { plk::module_resolver_text(plk::open_extended_module("m.plk")); });
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, plk::status_file);
    EXPECT_EQ(exit->message, "zev3era: the file `m.plk' is not an extended PLK module\n");
}
