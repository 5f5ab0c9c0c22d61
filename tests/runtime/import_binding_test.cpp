// Stubs of a real import library (made by the tool with the i686 assembler and archiver) bound
// to a module and unbound again, in a module that contains them and in a program of this machine.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "runtime/runtime_programs.hpp"
#include "runtime/test_module.hpp"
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

TEST_F(ImportBinding, StubsInAProgramOfThisMachineBindThroughTheModulePath) {
    // The generated text assembled for the host, linked with the loader library.
    std::string host = elsewhere.file("stub_host");
    std::vector<std::string> link = {"gcc",
                                     "-m32",
                                     "-no-pie",
                                     "-Wl,-z,noexecstack",
                                     "-o",
                                     host,
                                     test_data_dir() + "/runtime/stub_host.c",
                                     modules.file("import.s"),
                                     loader_library(),
                                     "-ldl"};
    if (*PLK_LOADER_LINK_FLAGS) link.push_back(PLK_LOADER_LINK_FLAGS);
    require(run_program(link), "gcc -m32");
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

}  // namespace
