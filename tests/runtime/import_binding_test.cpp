// Stubs of a real import library (made by the tool with the i686 assembler and archiver) bound
// to a module and unbound again, in a module that contains them and in a program of this machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "runtime/runtime_programs.hpp"
#include "runtime/test_module.hpp"
#include "testlib/file_text.hpp"
#include "testlib/files.hpp"
#include "testlib/toolchain.hpp"

using namespace plk::test;

namespace {

std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void require(const RunResult& r, const std::string& what) {
    if (r.status != 0) throw std::runtime_error(what + " failed: " + r.out + r.err);
}

class ImportBinding : public ::testing::Test {
  protected:
    void SetUp() override {
        PLK_REQUIRE_TOOLCHAIN();
        // No data and no calls between objects: the module runs whatever the linker's flavour.
        std::string object = compile_text(modules.path(), "foo.c",
                                          "int add(int a, int b) { return a + b; }\n"
                                          "int mul3(int a) { return 3 * a; }\n",
                                          {"-O2"});
        // The stand-in assembler keeps the import library's text for the host program.
        std::string keep_as = modules.file("keep-as");
        write_script(keep_as, "#!/bin/sh\ncp plk_tmp.s \"" + modules.file("import.s") +
                                  "\" && exec " + cross_tool("as") + " \"$@\"");
        RunOptions options = toolchain_options(modules.path());
        options.env["PLK_AS"] = keep_as;
        require(run_tool_binary({"-o", "foo.plk", object, "-I", "libfoo.a"}, options), "ruz3iva");
        require(run_cross("ar", {"x", "libfoo.a"}, modules.path()), "ar x");
    }

    // A module made of the import library's object followed by _call_add(a, b), which calls the
    // stub _add. The object has one section, .text, at offset 0: its absolute fields already
    // hold offsets within it; its PC-relative fields to outside routines hold the addend 0 as the
    // PE flavour of COFF has it, and are brought to -(offset + 4).
    LoadableModule caller_module() {
        const std::string object = modules.file("plk_tmp.o");
        std::vector<SectionInfo> sections = section_infos(object);
        EXPECT_EQ(sections.size(), 3u);
        const SectionInfo& text = sections.at(0);
        EXPECT_EQ(text.name, ".text");
        std::vector<uint8_t> bytes = file_bytes(object);
        LoadableModule m;
        ModuleCode& c = m.code;
        c.image.assign(bytes.begin() + text.file_offset,
                       bytes.begin() + text.file_offset + text.size);
        std::map<std::string, uint32_t> defined;
        for (const NmSymbol& s : nm_symbols(object))
            if (s.type == 'T') {
                c.exports.push_back({s.value, s.name});
                defined[s.name] = s.value;
            }
        std::map<std::string, UnresolvedContents> outside;
        for (const ObjdumpRelocation& r : objdump_relocations(object)) {
            if (r.type == "dir32" && r.symbol == ".text") {
                c.relocations.push_back(r.offset);
            } else if (r.type == "DISP32" && !defined.count(r.symbol)) {
                put_u32(c.image, r.offset, get_u32(c.image, r.offset) - (r.offset + 4));
                c.unresolved.push_back({r.symbol, {r.offset}, {}});
            } else {
                ADD_FAILURE() << "unexpected relocation " << r.type << " " << r.symbol;
            }
        }
        c.pad_to((c.here() + 15) & ~15u);
        c.label("_call_add");
        c.bytes({0xFF, 0x74, 0x24, 0x08, 0xFF, 0x74, 0x24, 0x08});  // push b; push a
        c.call_local(defined.at("_add"));
        c.bytes({0x83, 0xC4, 0x08, 0xC3});
        return m;
    }

    TempDir modules, elsewhere;
};

TEST_F(ImportBinding, ModuleImportLeavesTheLoaderRoutinesUnresolvedAsWritten) {
    std::set<std::string> undefined;
    for (const NmSymbol& s : nm_symbols(modules.file("plk_tmp.o")))
        if (s.type == 'U') undefined.insert(s.name);
    EXPECT_EQ(undefined, (std::set<std::string>{"_dlstatbind", "_dlstatunbind"}));
}

TEST_F(ImportBinding, StubsInAModuleLoadTheModuleFromTheCallersFolderAndUnbind) {
    write_bytes(modules.file("caller.plk"), module_file_bytes(caller_module()));
    RunOptions options;
    options.cwd = elsewhere.path();  // FOO.PLK is found beside the caller, as foo.plk
    options.env["PLK_MODULE_PATH"] = std::nullopt;
    RunResult r = run_probe({"--watch", "_add", modules.file("caller.plk"), "_call_add:2:3",
                             "_call_add:4:5", "_mul3:7", "_dlunload_FOO", "_call_add:1:1",
                             "_dlunload_FOO", "_dlunload_FOO", "_dlload_FOO", "_mul3:-2"},
                            options);
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::vector<std::string> out;
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    ASSERT_EQ(out.size(), 20u) << r.out;
    const std::string load_entry = out[0];  // the stub calls the load entry
    EXPECT_EQ(load_entry.rfind("watch: call +0x", 0), 0u) << r.out;
    const std::string bound = "watch: jump foo.plk export";
    const std::vector<std::string> expected = {load_entry, "5", bound, "9", bound, "21", bound, "0",
                                               load_entry, "2", bound, "0", load_entry, "0",
                                               load_entry, "0", bound, "-6", bound,
                                               // Unloading the caller unloads what its stubs bound.
                                               "bound module: unloaded"};
    EXPECT_EQ(out, expected) << r.out;
}

TEST_F(ImportBinding, StubsInAModuleLookInTheModulePathButNeverInTheCurrentFolder) {
    write_bytes(elsewhere.file("caller.plk"), module_file_bytes(caller_module()));
    RunOptions options;
    options.cwd = modules.path();  // holds foo.plk
    options.env["PLK_MODULE_PATH"] = std::nullopt;
    RunResult r = run_probe({elsewhere.file("caller.plk"), "_call_add:2:3"}, options);
    EXPECT_EQ(r.status, 127);
    // The host's name first, then the calling module and every folder looked in.
    EXPECT_EQ(r.err, "loader_probe: " + elsewhere.file("caller.plk") +
                         ": cannot bind `foo.PLK': module `foo.PLK' not found in " +
                         elsewhere.path() + "\n");
    options.env["PLK_MODULE_PATH"] = "/nonexistent::" + elsewhere.path();
    r = run_probe({elsewhere.file("caller.plk"), "_call_add:2:3"}, options);
    EXPECT_EQ(r.status, 127);
    EXPECT_NE(r.err.find("not found in " + elsewhere.path() + ", /nonexistent, " +
                         elsewhere.path() + "\n"),
              std::string::npos)
        << r.err;

    options.env["PLK_MODULE_PATH"] = modules.path();
    r = run_probe({elsewhere.file("caller.plk"), "_call_add:2:3"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "5\n");
}

// The generated text `import_text` assembled for the host, linked with the loader library.
std::string link_stub_host(const std::string& host, const std::string& import_text) {
    std::vector<std::string> link = {"gcc",
                                     "-m32",
                                     "-no-pie",
                                     "-Wl,-z,noexecstack",
                                     "-o",
                                     host,
                                     test_data_dir() + "/runtime/stub_host.c",
                                     import_text,
                                     loader_library(),
                                     "-ldl"};
    if (*PLK_LOADER_LINK_FLAGS) link.push_back(PLK_LOADER_LINK_FLAGS);
    require(run_program(link), "gcc -m32");
    return host;
}

TEST_F(ImportBinding, StubsInAProgramOfThisMachineBindThroughTheModulePath) {
    std::string host = link_stub_host(elsewhere.file("stub_host"), modules.file("import.s"));
    RunOptions options;
    options.cwd = elsewhere.path();
    options.env["PLK_MODULE_PATH"] = "/nonexistent:" + modules.path();
    RunResult r = run_program({host}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "call\n5\njump jump\n21\n0\ncall call\n-6\n0\n");

    // Without the variable a program's stubs look in the current folder.
    options.env["PLK_MODULE_PATH"] = std::nullopt;
    options.cwd = modules.path();
    r = run_program({host}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "call\n5\njump jump\n21\n0\ncall call\n-6\n0\n");

    // Without the module a stub cannot go on: the process ends with a message.
    options.cwd = elsewhere.path();
    r = run_program({host}, options);
    EXPECT_EQ(r.status, 127);
    EXPECT_EQ(r.out, "call\n");
    EXPECT_EQ(r.err,
              "stub_host: the program: cannot bind `foo.PLK': module `foo.PLK' not found in the "
              "current folder\n");
}

// The handle cell wherever damaged or hand-written stub data puts it, here one byte off its
// alignment: read and written byte-wise (the sanitizers' build reports a misaligned access).
TEST_F(ImportBinding, AMisalignedHandleCellBindsAndUnbinds) {
    std::string text = read_text(modules.file("import.s"));
    const size_t cell = text.find("Lmodh:");
    ASSERT_NE(cell, std::string::npos) << text;
    text.insert(cell, "\t.byte\t0\n");
    const std::string source = elsewhere.file("misaligned.s");
    ASSERT_TRUE(write_file(source, text.data(), text.size()));
    std::string host = link_stub_host(elsewhere.file("stub_host"), source);
    RunOptions options;
    options.cwd = elsewhere.path();
    options.env["PLK_MODULE_PATH"] = modules.path();
    RunResult r = run_program({host}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "call\n5\njump jump\n21\n0\ncall call\n-6\n0\n");
}

TEST_F(ImportBinding, AStubsModuleNameThatIsNoBaseNameIsRefusedNeverJoinedToAFolder) {
    // The name comes from the stub's bytes: each of these, joined to the folder looked in, would
    // reach foo.plk outside it.
    const std::string text = read_text(modules.file("import.s"));
    const std::string written = "\"foo.PLK\\0\"";
    ASSERT_NE(text.find(written), std::string::npos) << text;
    const std::string sibling = "../" + std::filesystem::path(modules.path()).filename().string();
    const std::vector<std::string> names = {sibling + "/foo.plk", modules.file("foo.plk"), "..",
                                            ".", sibling + "\\\\foo.plk"};
    for (size_t i = 0; i < names.size(); ++i) {
        std::string changed = text;
        changed.replace(changed.find(written), written.size(), "\"" + names[i] + "\\0\"");
        const std::string source = elsewhere.file("import" + std::to_string(i) + ".s");
        ASSERT_TRUE(write_file(source, changed.data(), changed.size()));
        std::string host = link_stub_host(elsewhere.file("stub_host" + std::to_string(i)), source);
        RunOptions options;
        options.cwd = elsewhere.path();
        options.env["PLK_MODULE_PATH"] = elsewhere.path();
        RunResult r = run_program({host}, options);
        EXPECT_EQ(r.status, 127) << names[i];
        EXPECT_EQ(r.out, "call\n") << names[i];
        const std::string shown = i == 4 ? sibling + "\\foo.plk" : names[i];
        EXPECT_EQ(r.err, "stub_host" + std::to_string(i) + ": the program: cannot bind `" + shown +
                             "': module name `" + shown + "' is not a base name\n")
            << names[i];
    }
}

}  // namespace

namespace {

// Two modules whose constructors call each other through their import libraries: loading the
// first starts the second, whose start-up calls back into the first, still starting.
TEST(ImportCycle, StartUpCallsAcrossACycleBindToTheModulesAlreadyThere) {
    PLK_REQUIRE_TOOLCHAIN();
    TempDir dir;
    const std::string a = compile_text(dir.path(), "a.c",
                                       "int b_next(int);\n"
                                       "static int a_start;\n"
                                       "__attribute__((constructor)) static void a_init(void) {\n"
                                       "    a_start = b_next(1);\n"
                                       "}\n"
                                       "int a_next(int x) { return x * 10; }\n"
                                       "int a_seen(void) { return a_start; }\n",
                                       {"-O2"});
    const std::string b = compile_text(dir.path(), "b.c",
                                       "int a_next(int);\n"
                                       "static int b_start;\n"
                                       "__attribute__((constructor)) static void b_init(void) {\n"
                                       "    b_start = a_next(2);\n"
                                       "}\n"
                                       "int b_next(int x) { return x + 100 + b_start; }\n"
                                       "int b_seen(void) { return b_start; }\n",
                                       {"-O2"});
    const RunOptions options = toolchain_options(dir.path());
    // Each module's import library comes from a first build of it; the first module is then
    // built again with the second's library. Each exports its own functions, not the stubs.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-U", "-E", "_a_", "-o", "a.plk", a, "-I", "liba.a"},
          std::vector<std::string>{"-U", "-E", "_b_", "-o", "b.plk", b, "liba.a", "-I", "libb.a"},
          std::vector<std::string>{"-U", "-E", "_a_", "-o", "a.plk", a, "libb.a"}})
        require(run_tool_binary(args, options), "ruz3iva " + args[4]);

    RunOptions run;
    run.env["PLK_MODULE_PATH"] = std::nullopt;
    run.env["PLK_DEBUG"] = "bindings";
    RunResult r = run_probe({dir.file("a.plk"), "_a_seen", "_a_next:4"}, run);
    ASSERT_EQ(r.status, 0) << r.err;
    // b's start-up got a_next(2) = 20 from the first module, whose start-up then got
    // b_next(1) = 1 + 100 + 20.
    EXPECT_EQ(r.out, "121\n40\n");
    for (const char* name : {"/a.plk: loaded at", "/b.plk: loaded at"}) {
        size_t count = 0;
        for (size_t at = r.err.find(name); at != std::string::npos; at = r.err.find(name, at + 1))
            ++count;
        EXPECT_EQ(count, 1u) << name << "\n" << r.err;
    }
}

}  // namespace
