// The built zev3era with the real i386 compiler, assembler and nm: its C source compiled as -Y
// compiles it, and -Y through the tool with zev3era found on PATH.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "testlib/toolchain.hpp"
#include "testlib/module_builder.hpp"

using namespace plk::test;

namespace {

using Names = std::set<std::string>;

// PATH with the folder of the built zev3era first.
std::string path_with_resolver() {
    const char* path = std::getenv("PATH");
    return std::filesystem::path(resolver_binary()).parent_path().string() + ":" +
           (path ? path : "/usr/bin:/bin");
}

// nm's view of an object: how often each name is undefined, and the letter of each defined one.
struct ObjectSymbols {
    std::map<std::string, int> undefined;
    std::map<std::string, char> defined;
};

ObjectSymbols symbols_of(const std::string& path) {
    ObjectSymbols symbols;
    for (const NmSymbol& s : nm_symbols(path)) {
        if (s.type == 'U')
            ++symbols.undefined[s.name];
        else
            symbols.defined[s.name] = s.type;
    }
    return symbols;
}

class ResolverToolchain : public ::testing::Test {
  protected:
    void SetUp() override { PLK_REQUIRE_TOOLCHAIN(); }

    // zev3era on the module, then the compiler as -Y runs it (warnings as errors besides) and
    // the assembler; returns the object's path.
    std::string compile_resolver(const ModuleContents& contents) {
        write_bytes(dir.file("m.plk"), extended_module(contents));
        RunOptions options;
        options.cwd = dir.path();
        RunResult r = run_program({resolver_binary(), "-o", "res.c", "m.plk"}, options);
        EXPECT_EQ(r.status, 0) << r.err;
        RunResult cc =
            run_cross("gcc", {"-Wall", "-Wextra", "-Werror", "-o", "res.s", "-O2", "-S", "res.c"},
                      dir.path());
        EXPECT_EQ(cc.status, 0) << cc.err << read_text(dir.file("res.c"));
        RunResult as = run_cross("as", {"-o", "res.o", "res.s"}, dir.path());
        EXPECT_EQ(as.status, 0) << as.err;
        return dir.file("res.o");
    }

    TempDir dir;
};

}  // namespace

TEST_F(ResolverToolchain, OneReferencePerNameInTableOrderAndTheRegistration) {
    struct Case {
        const char* what;
        ModuleContents module;
        std::vector<std::string> names;  // the unresolved names, in table order
        std::string suffix;              // of the names the text defines itself (the odd
                                         // names hold one of them)
    };
    ModuleContents odd;
    odd.exports = {"_exported"};
    const std::vector<std::string> odd_names = {
        "_zeta", "_host_scale", "_MessageBoxA@16", "_a-b'c", "_x\xc3\xa4y", "_plk_symbols", "_a b"};
    for (const std::string& name : odd_names) odd.unresolved.push_back({name, {4}, {8}});
    ModuleContents no_unresolved;
    no_unresolved.exports = {"_f", "_g"};
    no_unresolved.dependencies = {"dep.plk"};
    const Case cases[] = {
        {"odd names", odd, odd_names, "_1"},
        {"empty module", ModuleContents{}, {}, ""},
        {"no unresolved symbols", no_unresolved, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ObjectSymbols symbols = symbols_of(compile_resolver(c.module));
        std::map<std::string, int> expected_undefined = {{"_plk_register_symbols", 1},
                                                         {"_plk_unregister_symbols", 1}};
        for (const std::string& name : c.names) expected_undefined[name] += 1;
        EXPECT_EQ(symbols.undefined, expected_undefined);
        EXPECT_EQ(symbols.defined["_plk_symbols" + c.suffix], 'r');
        EXPECT_EQ(symbols.defined["_plk_register" + c.suffix], 't');
        EXPECT_EQ(symbols.defined["_plk_unregister" + c.suffix], 't');
        EXPECT_EQ(symbols.defined.count(".ctors"), 1u);
        EXPECT_EQ(symbols.defined.count(".dtors"), 1u);

        // The table's address fields refer to the names in the module's order.
        std::vector<std::string> referenced;
        Names wanted(c.names.begin(), c.names.end());
        for (const ObjdumpRelocation& r : objdump_relocations(dir.file("res.o")))
            if (wanted.count(r.symbol)) referenced.push_back(r.symbol);
        std::vector<std::string> in_order;
        for (const std::string& name : c.names)
            if (name.find(' ') == std::string::npos) in_order.push_back(name);  // objdump splits it
        EXPECT_EQ(referenced, in_order);
    }
}

namespace {

class AutoresolvedImport : public ::testing::Test {
  protected:
    void SetUp() override {
        PLK_REQUIRE_TOOLCHAIN();
        options = toolchain_options(dir.path());
        options.env["PATH"] = path_with_resolver();
    }

    TempDir dir;
    RunOptions options;
};

}  // namespace

TEST_F(AutoresolvedImport, ArchiveMemberHoldsStubsEntryPointsAndTable) {
    compile_text(dir.path(), "a.c",
                 "extern int host_mul(int, int);\nextern int host_scale;\n"
                 "int a_calc(int x) { return host_mul(x, host_scale) + 1; }\n",
                 {"-O2"});
    RunResult r = run_tool_binary({"-U", "-o", "a.plk", "a.o", "-Y", "liba.a"}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    RunResult members = run_cross("ar", {"t", "liba.a"}, dir.path());
    EXPECT_EQ(members.out, "plk_tmp.o\n");

    ObjectSymbols symbols = symbols_of(dir.file("liba.a"));
    Names text;
    for (const auto& [name, type] : symbols.defined)
        if (type == 'T') text.insert(name);
    EXPECT_EQ(text, (Names{"_a_calc", "_dlload_A", "_dlunload_A"}));
    for (const char* name : {"_host_mul", "_host_scale", "_plk_register_symbols",
                             "_plk_unregister_symbols", "_dlstatbind", "_dlstatunbind"})
        EXPECT_EQ(symbols.undefined[name], 1) << name;
    EXPECT_EQ(symbols.defined["_plk_symbols"], 'r');
    EXPECT_EQ(symbols.defined["_plk_register"], 't');
    EXPECT_EQ(symbols.defined["_plk_unregister"], 't');
    for (const char* temp : {"plk_tmp.c", "plk_tmp.s", "plk_tmp.o"}) EXPECT_FALSE(dir.exists(temp));
}

TEST_F(AutoresolvedImport, FailingResolverEndsTheRunWithItsStatus) {
    // The exports the tool reads are sound; the unresolved table zev3era reads is not.
    ModuleContents contents;
    contents.exports = {"_f"};
    contents.unresolved = {{"_a", {4}, {}}};
    std::vector<uint8_t> bytes = extended_module(contents);
    put_u32(bytes, field::unresolved_count, 2);
    write_bytes(dir.file("m.plk"), bytes);

    RunResult r = run_tool_binary({"-Y", "libm.a", "m.plk"}, options);
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(r.err, "zev3era: m.plk: not an extended PLK module\n");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"m.plk"});
}

// Each class of character in an unresolved name: the compiled text references every name it
// takes exactly, and refuses the names it could not reference (a section's name, which the
// assembler binds to the section, or a leading '%', which it reads as a register).
TEST_F(ResolverToolchain, EveryClassOfCharacterIsReferencedExactlyOrRefused) {
    const std::vector<std::string> names = {
        "_plain", "_f$1", ".textual", "x'y", "_a/b", "_c!d", "_e[f]", "_g{h}", "_i(j)",
        "_k l",   "_m#n;o", "_p,q:r", "_s@4", "9lead", "_\xC3\xA9", "_t*u+v-w=x<y>z|~`^&?"};
    ModuleContents contents;
    for (const std::string& name : names) contents.unresolved.push_back({name, {}, {0}});
    const ObjectSymbols symbols = symbols_of(compile_resolver(contents));
    for (const std::string& name : names) EXPECT_EQ(symbols.undefined.count(name), 1u) << name;

    for (const std::string refused : {".text", ".data", ".rdata", ".ctors", "%eax", "%st(0)"}) {
        SCOPED_TRACE(refused);
        ModuleContents bad;
        bad.unresolved = {{"_fine", {}, {0}}, {refused, {}, {0}}};
        write_bytes(dir.file("bad.plk"), extended_module(bad));
        RunOptions options;
        options.cwd = dir.path();
        RunResult r = run_program({resolver_binary(), "-o", "bad.c", "bad.plk"}, options);
        EXPECT_EQ(r.status, 254);
        EXPECT_EQ(r.err, "zev3era: bad.plk: invalid symbol name `" + refused + "'\n");
        EXPECT_FALSE(dir.exists("bad.c"));
    }
}
