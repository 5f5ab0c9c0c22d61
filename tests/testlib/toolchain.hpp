// The real i386 COFF tool chain for integration tests: compiling, assembling, archiving, linking
// as the tool does, and reading symbol tables with nm.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testlib/module_parser.hpp"
#include "testlib/process.hpp"

namespace plk::test {

inline constexpr const char* cross_prefix = "i686-w64-mingw32-";

// "i686-w64-mingw32-" + name, e.g. cross_tool("ld").
std::string cross_tool(const std::string& name);

// The folder that holds the cross tools, so that a test can cut PATH down to what a user has.
std::string cross_tool_dir();

// True when gcc, g++, as, ar, ld, nm, objdump and objcopy of the cross tool chain are all on PATH.
bool toolchain_available();

// Skips the current test when the cross tool chain is missing (CI installs it).
#define PLK_REQUIRE_TOOLCHAIN()                                          \
    do {                                                                 \
        if (!::plk::test::toolchain_available())                         \
            GTEST_SKIP() << "i686-w64-mingw32 tool chain not installed"; \
    } while (0)

// The linker command the tool runs through PLK_LD: the real linker writing COFF objects.
std::string real_linker_setting();  // "i686-w64-mingw32-ld --oformat pe-i386"
std::string library_dir();          // <repo>/lib, where plk.ld lives

// Environment for running the tool with the real tool chain: PLK_LD, PLK_AS, PLK_AR, PLK_CC set
// to the cross tools, PLK_LD_LIBRARY_PATH to <repo>/lib; PLK_SC and ZVDIR unset.
std::map<std::string, std::optional<std::string>> toolchain_env();

// RunOptions with toolchain_env(), run in `cwd`.
RunOptions toolchain_options(const std::string& cwd);

// Runs the built tool in `cwd` with the real tool chain.
RunResult run_tool_with_toolchain(const std::string& cwd, const std::vector<std::string>& args);

// Runs cross_tool(tool) with `args` in `cwd` (empty: the test's folder).
RunResult run_cross(const std::string& tool, const std::vector<std::string>& args,
                    const std::string& cwd = "");

// The helpers below throw std::runtime_error (with the tool's messages) when a step fails, so a
// test that uses them fails with a readable reason.

// Writes `text` to dir/name and returns the path.
std::string write_source(const std::string& dir, const std::string& name, const std::string& text);

// Compiles a C (.c) or C++ (.cpp, .cc, .cxx) source with -c into dir/<stem>.o; returns the path.
// `compiler` (a cross_tool name such as "g++-posix") replaces the one the extension picks.
std::string compile_source(const std::string& dir, const std::string& source_path,
                           const std::vector<std::string>& flags = {},
                           const std::string& compiler = "");

// write_source + compile_source.
std::string compile_text(const std::string& dir, const std::string& name, const std::string& text,
                         const std::vector<std::string>& flags = {},
                         const std::string& compiler = "");

// The thread-model variants of the C++ compiler installed ("g++-win32", "g++-posix", as
// cross_tool names); the plain "g++" when neither is.
std::vector<std::string> cxx_compilers();

// The C++ library a C++ module carries: libstdc++.a, libsupc++.a, libgcc_eh.a and libgcc.a of
// `compiler` (a cross_tool name), found with its -print-file-name.
std::vector<std::string> cxx_module_libraries(const std::string& compiler = "g++");

// The commands of the README's ```sh block whose first line begins with `first`, for running them
// as written; empty when there is none.
std::string readme_commands(const std::string& first);

// A source file from tests/toolchain/data/.
std::string toolchain_data(const std::string& name);

// Writes a.c and b.c of tests/toolchain/data/debugged/ into `dir`: two objects of a module to
// debug, whose lines the tests name (twice at a.c:3, a fault at a.c:8, helper at b.c:2 to 4).
void write_debugged_sources(const std::string& dir);

// Assembles dir/name (GNU syntax text) into dir/<stem>.o; returns the path.
std::string assemble_text(const std::string& dir, const std::string& name, const std::string& text);

// ar crs dir/name members...; returns the archive's path.
std::string make_archive(const std::string& dir, const std::string& name,
                         const std::vector<std::string>& members);

// Runs the same link the tool runs first (ld -X -S -r -o output -L <repo>/lib -T plk.ld inputs),
// in `cwd`; returns the output's path.
std::string link_like_tool(const std::string& cwd, const std::string& output,
                           const std::vector<std::string>& inputs);

// Writes dir/keep-ld, a stand-in linker that runs the real one and then copies plk_tmp.o to
// dir/link1.o, dir/link2.o, ... (one copy per link), so a test can inspect what the tool read.
// Use its path as PLK_LD.
std::string write_keeping_linker(const std::string& dir);

// The section of a single-section linker output as a module must store it, made by the real
// linker on its own: the output linked at address 0 with every undefined symbol defined as 0 (so
// that a field to the module's own contents holds its target's offset, an absolute field to an
// undefined symbol its addend, a PC-relative one addend - (offset + 4), and PC-relative
// references inside the section are resolved), its section copied out as bytes. The files it
// makes lie beside the linker output.
std::vector<uint8_t> section_at_address_zero(const std::string& linker_output);

// One line of nm output.
struct NmSymbol {
    uint32_t value = 0;  // 0 for undefined symbols
    char type = '?';     // nm's letter: 'T', 'D', 'B', 'U', 'b', ...
    std::string name;
};

// nm of an object file (all symbols, in symbol-table order: nm -p).
std::vector<NmSymbol> nm_symbols(const std::string& object_path);

// Names of the object's sections as objdump -h lists them.
std::vector<std::string> section_names(const std::string& object_path);

// One section as objdump -h lists it.
struct SectionInfo {
    std::string name;
    uint32_t size = 0;
    uint32_t file_offset = 0;
};
std::vector<SectionInfo> section_infos(const std::string& object_path);

// One relocation as objdump -r lists it: "dir32" (absolute) or "DISP32" (PC-relative) against a
// symbol name (section symbols with their addend removed, e.g. ".bss").
struct ObjdumpRelocation {
    uint32_t offset = 0;
    std::string type;
    std::string symbol;
};
std::vector<ObjdumpRelocation> objdump_relocations(const std::string& object_path);

}  // namespace plk::test
