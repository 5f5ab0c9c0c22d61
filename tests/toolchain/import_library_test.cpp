// Import libraries made with the real i386 assembler and archiver, and linked into a program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

#include "testlib/toolchain.hpp"
#include "testlib/module_builder.hpp"

using namespace plk::test;

namespace {

using Names = std::set<std::string>;

// Global names of an archive or object, split into defined code and undefined.
struct Globals {
    Names text;
    Names undefined;
};

// For an archive, nm lists the symbols of every member, so the sets pool them all. Global data,
// with letters such as D or B, goes into neither set.
Globals globals_of(const std::string& path) {
    Globals g;
    for (const NmSymbol& s : nm_symbols(path)) {
        if (s.type == 'T') g.text.insert(s.name);
        if (s.type == 'U') g.undefined.insert(s.name);
    }
    return g;
}

// The names come one to a line in archive order, which lets a test check where a member stands.
// The status check is an EXPECT because ASSERT cannot be used in a function that returns a value.
std::string members_of(const std::string& dir, const std::string& archive) {
    RunResult r = run_cross("ar", {"t", archive}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

void write_module(const std::string& path, const std::vector<std::string>& exports) {
    ModuleContents module;
    module.exports = exports;
    write_bytes(path, extended_module(module));
}

// GoogleTest makes a new fixture for each test, so each one starts with its own folder that holds
// just foo.plk.
class ImportToolchain : public ::testing::Test {
  protected:
    void SetUp() override {
        PLK_REQUIRE_TOOLCHAIN();
        write_module(dir.file("foo.plk"), {"_alpha", "_beta"});
    }

    RunResult make(const std::vector<std::string>& args) {
        return run_tool_with_toolchain(dir.path(), args);
    }

    TempDir dir;
};

}  // namespace

TEST_F(ImportToolchain, OneStubPerExportAndTheEntryPoints) {
    RunResult r = make({"-I", "libfoo.a", "foo.plk"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(members_of(dir.path(), "libfoo.a"), "plk_tmp.o\n");
    Globals g = globals_of(dir.file("libfoo.a"));
    EXPECT_EQ(g.text, (Names{"_alpha", "_beta", "_dlload_FOO", "_dlunload_FOO"}));
    // The stubs leave these two names open; a program that links the library has to define them,
    // as loader.c does further down.
    EXPECT_EQ(g.undefined, (Names{"_dlstatbind", "_dlstatunbind"}));
    // The archive member keeps the temporary file's name, but the file itself must be gone from
    // the folder.
    EXPECT_FALSE(dir.exists("plk_tmp.o"));
    EXPECT_FALSE(dir.exists("plk_tmp.s"));
}

// The library is first made from old.plk and then given a second member, so that the last run
// meets both a stub object to replace and a member to keep.
TEST_F(ImportToolchain, ExistingLibraryKeepsOtherMembersAndGetsItsStubObjectReplaced) {
    write_module(dir.file("old.plk"), {"_stale"});
    ASSERT_EQ(make({"-I", "libfoo.a", "old.plk"}).status, 0);
    assemble_text(dir.path(), "other.s", ".text\n.globl _other\n_other:\n\tret\n");
    make_archive(dir.path(), "libfoo.a", {dir.file("other.o")});

    RunResult r = make({"-I", "libfoo.a", "foo.plk"});
    ASSERT_EQ(r.status, 0) << r.err;
    // ar replaces a member in its place and appends a new one at the end. The stub object in front
    // shows that it was replaced, not deleted and added again.
    EXPECT_EQ(members_of(dir.path(), "libfoo.a"), "plk_tmp.o\nother.o\n");
    Globals g = globals_of(dir.file("libfoo.a"));
    // Comparing the whole set also proves that _stale went away with the old stub object.
    EXPECT_EQ(g.text, (Names{"_alpha", "_beta", "_dlload_FOO", "_dlunload_FOO", "_other"}));
}

// A program that calls an exported function links with the library, and its call lands on the
// stub of that name.
TEST_F(ImportToolchain, CallerLinksAgainstTheStub) {
    ASSERT_EQ(make({"-I", "libfoo.a", "foo.plk"}).status, 0);
    compile_text(dir.path(), "caller.c",
                 "extern int alpha(int);\nint caller(void) { return alpha(41) + 1; }\n", {"-O2"});
    // These definitions satisfy the two names the stubs leave undefined; without them ld would
    // fail.
    compile_text(dir.path(), "loader.c",
                 "int dlstatbind(void* n, void* h, void* s, void* y) { return 0; }\n"
                 "int dlstatunbind(void* n, void* h, void* s, void* y, void* l) { return 0; }\n");
    // There is no C start-up code, so the entry point is named. The library comes last because ld
    // takes a member from an archive only for symbols still undefined when it gets there.
    RunResult link = run_cross(
        "ld", {"-o", "prog.exe", "-e", "_caller", "caller.o", "loader.o", "libfoo.a"}, dir.path());
    ASSERT_EQ(link.status, 0) << link.err;

    uint32_t stub = 0;
    for (const NmSymbol& s : nm_symbols(dir.file("prog.exe")))
        if (s.name == "_alpha") stub = s.value;
    ASSERT_NE(stub, 0u);

    RunResult dump = run_cross("objdump", {"-d", "prog.exe"}, dir.path());
    ASSERT_EQ(dump.status, 0) << dump.err;
    std::istringstream lines(dump.out);
    std::string line, function;
    bool caller_calls_stub = false, stub_calls_loader = false;
    std::ostringstream stub_hex;
    // objdump prints call targets in hexadecimal without a prefix, so the address from nm is put
    // into the same form.
    stub_hex << std::hex << stub;
    while (std::getline(lines, line)) {
        // A heading such as "00401000 <_alpha>:" starts a function and leaves "<_alpha>:" in
        // function. A section heading also ends in a colon but has no angle bracket.
        if (line.size() > 2 && line.back() == ':' && line.find('<') != std::string::npos) {
            function = line.substr(line.find('<'));
            continue;
        }
        if (line.find("call") == std::string::npos) continue;
        // Address and name must both match, which ties the call to the very symbol nm listed.
        if (function == "<_caller>:" &&
            line.find(stub_hex.str() + " <_alpha>") != std::string::npos)
            caller_calls_stub = true;
        if (function == "<_alpha>:") stub_calls_loader = true;
    }
    EXPECT_TRUE(caller_calls_stub) << dump.out;
    EXPECT_TRUE(stub_calls_loader) << dump.out;
}

// The autoresolved kind: the resolver's C source compiled by the real compiler, the stubs
// appended to its output, all in one object.
TEST_F(ImportToolchain, AutoresolvedLibraryHoldsCompiledCodeAndStubs) {
    RunOptions options = toolchain_options(dir.path());
    const char* path = std::getenv("PATH");
    // The folder of fakes goes in front of the inherited search path, so programs there are found
    // first; the fallback covers an environment without PATH.
    options.env["PATH"] = source_dir() + "/tests/fakes:" + (path ? path : "/usr/bin:/bin");
    RunResult r = run_tool_binary({"-Y", "libfoo.a", "foo.plk"}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(members_of(dir.path(), "libfoo.a"), "plk_tmp.o\n");
    Globals g = globals_of(dir.file("libfoo.a"));
    // The first four names are those the -I library has for the same module; the fifth is what the
    // compiled source adds.
    EXPECT_EQ(g.text, (Names{"_alpha", "_beta", "_dlload_FOO", "_dlunload_FOO",
                             "_zev3era_resolved_count"}));
    for (const char* temp : {"plk_tmp.c", "plk_tmp.s", "plk_tmp.o"}) EXPECT_FALSE(dir.exists(temp));
}

// Each class of character in an export: the assembler's own characters stand as they are, any
// other byte quoted; the stub object defines every name exactly. Names the assembler cannot
// carry (a double quote, a backslash, a control byte) or would take for a section are refused
// before any tool runs.
TEST_F(ImportToolchain, ExportsWithEveryClassOfCharacterGetStubsOfTheirExactNames) {
    const std::vector<std::string> exports = {"_plain",
                                              "_f$1",
                                              "_g.h",
                                              ".textual",
                                              "x'y",
                                              "_a/b",
                                              "_c!d",
                                              "_e[f]",
                                              "_g{h}",
                                              "_i(j)",
                                              "_k l",
                                              "_m#n;o",
                                              "_p,q:r",
                                              "_s@4",
                                              "9lead",
                                              "%eax",
                                              "_\xC3\xA9",
                                              "??0X@@QAE@XZ",
                                              "_t*u+v-w=x<y>z|~`^&?"};
    write_module(dir.file("odd.plk"), exports);
    RunResult r = make({"-I", "libodd.a", "odd.plk"});
    ASSERT_EQ(r.status, 0) << r.err;
    Names expected(exports.begin(), exports.end());
    expected.insert({"_dlload_ODD", "_dlunload_ODD"});
    EXPECT_EQ(globals_of(dir.file("libodd.a")).text, expected);

    // Each with the name as the message shows it (a control byte as its octal escape).
    const std::pair<std::string, std::string> refusals[] = {
        {"_a\"b", "_a\"b"}, {"_a\\b", "_a\\b"}, {"_a\tb", "_a\\011b"},
        {".text", ".text"}, {".bss", ".bss"},   {".rdata$zzz", ".rdata$zzz"}};
    for (const auto& [refused, shown] : refusals) {
        SCOPED_TRACE(refused);
        write_module(dir.file("bad.plk"), {"_fine", refused});
        RunResult bad = make({"-I", "libbad.a", "bad.plk"});
        EXPECT_EQ(bad.status, 254);
        EXPECT_EQ(bad.err, tool_binary() + ": invalid symbol name `" + shown +
                               "' in PLK module `bad.plk'\n");
        EXPECT_FALSE(dir.exists("libbad.a"));
    }
}

// A module path and a library path that start with '-' reach zev3era and the archiver as paths.
TEST_F(ImportToolchain, PathsLikeOptionsAreNoOptions) {
    write_module(dir.file("-m.plk"), {"_alpha"});
    RunOptions options = toolchain_options(dir.path());
    const char* path = std::getenv("PATH");
    options.env["PATH"] = std::filesystem::path(resolver_binary()).parent_path().string() + ":" +
                          (path ? path : "/usr/bin:/bin");
    RunResult r = run_tool_binary({"-Y", "-lib.a", "-m.plk"}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    Globals g = globals_of(dir.file("-lib.a"));
    EXPECT_EQ(g.text.count("_alpha"), 1u);
    EXPECT_EQ(g.text.count("_dlload__M"), 1u);
}
