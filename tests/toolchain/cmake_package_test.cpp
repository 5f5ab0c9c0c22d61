// The installed CMake package: a project that knows only the install prefix finds the tool with
// find_package, builds a module with plk_add_module and links a program with its import library.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "testlib/coff_builder.hpp"
#include "testlib/toolchain.hpp"

using namespace plk::test;
namespace fs = std::filesystem;

namespace {

// Installs the tool under a temporary prefix and lets a separate project find and use it from
// there. SetUp does the install and clears the related environment variables, so it has to succeed
// before configure can point CMake at the prefix; build then works in the folder that configure
// filled. One test follows a module, its import library and a program through a first build, an
// unchanged one and one after an edit. The other stops at configure, which must fail.
void write_text(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The name is what cmake expects after -G; the program decides whether the test can run and gives
// the test its suffix.
struct Generator {
    const char* name;
    const char* program;
};

void PrintTo(const Generator& generator, std::ostream* out) {
    *out << generator.name;
}

// A module with an autoresolved import library, a program that links it, and a module that
// needs the compiler's helper routines.
const char* const consumer_lists = R"(cmake_minimum_required(VERSION 3.20)
project(consumer C)
find_package(ruz3iva 1.0 REQUIRED)
plk_add_module(mine OUTPUT mine.plk SOURCES mine.c ALLOW_UNRESOLVED
               IMPORT_LIBRARY lib/libmine.a AUTORESOLVED)
add_executable(caller caller.c)
target_link_libraries(caller PRIVATE mine::import)
plk_add_module(wide OUTPUT wide.plk SOURCES wide.c)
file(GENERATE OUTPUT tool.txt CONTENT "$<TARGET_FILE:ruz3iva::ruz3iva>")
)";

const char* const module_source =
    "extern int host_offset;\n"
    "int mine_twice(int x) { return 2 * x + host_offset; }\n";

// A program of the i686 tool chain that calls the module through its import library; the loader
// routines the stubs and the registration call are stand-ins here (nothing runs).
const char* const caller_source = R"(int mine_twice(int);
int host_offset = 1;
int dlstatbind(void) { return 0; }
int dlstatunbind(void) { return 0; }
int plk_register_symbols(void) { return 0; }
int plk_unregister_symbols(void) { return 0; }
int main(void) { return mine_twice(21); }
)";

// A host program of the build machine that loads a module with the installed loader.
const char* const host_source = R"(#include <stdio.h>
#include <plk_loader.h>
int main(int argc, char** argv) {
    plk_module* module = plk_load(argv[1], NULL);
    if (module == NULL) return 1;
    int (*divide)(int, unsigned, int) = (int (*)(int, unsigned, int))plk_export(module, "_wide_divide");
    printf("%d\n", divide(1, 0, 3));
    plk_unload(module);
    return 0;
}
)";

const char* const host_lists = R"(cmake_minimum_required(VERSION 3.20)
project(host C)
find_package(ruz3iva 1.0 REQUIRED COMPONENTS plkloader)
add_executable(host host.c)
target_link_libraries(host PRIVATE ruz3iva::plkloader)
)";

class CmakePackage : public ::testing::TestWithParam<Generator> {
  protected:
    void SetUp() override {
        PLK_REQUIRE_TOOLCHAIN();
        if (!on_path("cmake")) GTEST_SKIP() << "cmake not installed";
        if (!on_path(GetParam().program)) GTEST_SKIP() << GetParam().program << " not installed";
        prefix = dir.file("prefix");
        std::string build_dir = fs::path(tool_binary()).parent_path().string();
        RunResult r = run_program({"cmake", "--install", build_dir, "--prefix", prefix});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // Nothing of the source tree or of the tool's settings reaches the project, and PATH
        // leads to a resolver that is not the package's.
        for (const char* name : {"PLK_TOOL", "PLK_LD", "PLK_AS", "PLK_AR", "PLK_CC", "PLK_SC",
                                 "PLK_LD_LIBRARY_PATH", "ZVDIR", "CMAKE_PREFIX_PATH"})
            options.env[name] = std::nullopt;
        options.env["PATH"] = test_data_dir() + "/fakes:" + std::string(std::getenv("PATH"));
    }

    // The prefix is passed as a cache variable, and the toolchain file is the installed one, so
    // this also tests that the install includes it.
    RunResult configure(const std::string& project, const std::string& build) {
        return run_program(
            {"cmake", "-S", project, "-B", build, "-G", GetParam().name,
             "-DCMAKE_PREFIX_PATH=" + prefix,
             "-DCMAKE_TOOLCHAIN_FILE=" + prefix + "/share/ruz3iva/cmake/i686-w64-mingw32.cmake"},
            options);
    }

    RunResult build(const std::string& build_dir) {
        return run_program({"cmake", "--build", build_dir, "--parallel", "4"}, options);
    }

    // The prefix, the project and its build folder all lie inside this folder, and each test has a
    // fixture object, and so a folder, of its own.
    TempDir dir;
    std::string prefix;
    RunOptions options;
};

}  // namespace

TEST_P(CmakePackage, FindsTheToolAndLinksAProgramWithTheImportLibrary) {
    for (const char* file : {"ruz3iva/ruz3ivaConfig.cmake", "ruz3iva/ruz3ivaConfigVersion.cmake"})
        EXPECT_TRUE(fs::exists(prefix + "/lib/cmake/" + file)) << file;
    std::string project = dir.file("consumer");
    write_text(project + "/CMakeLists.txt", consumer_lists);
    write_text(project + "/mine.c", module_source);
    write_text(project + "/caller.c", caller_source);
    fs::copy_file(source_dir() + "/examples/wide.c", project + "/wide.c");
    std::string out = dir.file("build");
    RunResult c = configure(project, out);
    ASSERT_EQ(c.status, 0) << c.out << c.err;
    EXPECT_EQ(read_text(out + "/tool.txt"), prefix + "/bin/ruz3iva");
    RunResult b = build(out);
    ASSERT_EQ(b.status, 0) << b.out << b.err;

    ParsedModule module = parse_extended_module(read_file(out + "/mine.plk"));
    ASSERT_EQ(module.exports.size(), 1u);
    EXPECT_EQ(module.exports[0].name, "_mine_twice");
    // The package's own resolver wrote the registration code, not the stand-in first on PATH.
    std::set<std::string> library;
    for (const NmSymbol& s : nm_symbols(out + "/lib/libmine.a")) library.insert(s.name);
    EXPECT_TRUE(library.count("_plk_register"));
    EXPECT_FALSE(library.count("_zev3era_resolved_count"));
    // The program holds the library's stub and loader entry point, linked from lib/libmine.a.
    std::set<std::string> linked;
    for (const NmSymbol& s : nm_symbols(out + "/caller.exe")) linked.insert(s.name);
    EXPECT_TRUE(linked.count("_dlload_MINE"));
    EXPECT_TRUE(linked.count("_mine_twice"));
    // 64-bit division and stack probes came from the compiler's helper routines: nothing is left
    // unresolved, and the package's plkrun runs it.
    EXPECT_TRUE(parse_extended_module(read_file(out + "/wide.plk")).unresolved.empty());
    if (PLK_WITH_RUNTIME) {
        RunResult ran = run_program({prefix + "/bin/plkrun", out + "/wide.plk",
                                     "_wide_divide:-1:0:7", "_wide_uremainder:1:5:3"});
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(ran.out, std::to_string(int(-(1LL << 32) / 7)) + "\n" +
                               std::to_string(((1ULL << 32) + 5) % 3) + "\n");
    }

    // Nothing changed: the second build does nothing, the program included.
    auto linked_at = fs::last_write_time(out + "/caller.exe");
    RunResult again = build(out);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out.find("Building module"), std::string::npos) << again.out;
    EXPECT_EQ(again.out.find("Linking"), std::string::npos) << again.out;
    EXPECT_EQ(fs::last_write_time(out + "/caller.exe"), linked_at);
    if (std::string(GetParam().program) == "ninja") {
        RunResult dry = run_program({"ninja", "-C", out, "-n"}, options);
        EXPECT_NE(dry.out.find("ninja: no work to do."), std::string::npos) << dry.out;
    }

    // A changed module source: the module and its library are made again, the program relinked.
    write_text(project + "/mine.c",
               std::string(module_source) + "int mine_more(void) { return 1; }\n");
    fs::last_write_time(project + "/mine.c",
                        fs::last_write_time(project + "/mine.c") + std::chrono::seconds(5));
    RunResult rebuilt = build(out);
    ASSERT_EQ(rebuilt.status, 0) << rebuilt.err;
    EXPECT_NE(rebuilt.out.find("Building module mine.plk"), std::string::npos) << rebuilt.out;
    EXPECT_NE(rebuilt.out.find("Linking C executable caller"), std::string::npos) << rebuilt.out;
    EXPECT_NE(fs::last_write_time(out + "/caller.exe"), linked_at);
    EXPECT_EQ(parse_extended_module(read_file(out + "/mine.plk")).exports.size(), 2u);
}

// A host program of the build machine links the installed loader: through the CMake package's
// ruz3iva::plkloader and through pkg-config, and loads a module the package's tool built.
TEST_P(CmakePackage, HostProgramsLinkTheLoaderThroughThePackageAndPkgConfig) {
    if (!PLK_WITH_RUNTIME) GTEST_SKIP() << "built without the loader";
    std::string modules = dir.file("modules");
    write_text(modules + "/CMakeLists.txt",
               "cmake_minimum_required(VERSION 3.20)\nproject(modules C)\n"
               "find_package(ruz3iva 1.0 REQUIRED)\n"
               "plk_add_module(wide OUTPUT wide.plk SOURCES wide.c)\n");
    fs::copy_file(source_dir() + "/examples/wide.c", modules + "/wide.c");
    RunResult c = configure(modules, dir.file("modules-build"));
    ASSERT_EQ(c.status, 0) << c.out << c.err;
    ASSERT_EQ(build(dir.file("modules-build")).status, 0);
    const std::string module = dir.file("modules-build/wide.plk");
    const std::string expected = std::to_string((1LL << 32) / 3) + "\n";

    std::string host = dir.file("host");
    write_text(host + "/CMakeLists.txt", host_lists);
    write_text(host + "/host.c", host_source);
    RunResult hc = run_program({"cmake", "-S", host, "-B", dir.file("host-build"), "-G",
                                GetParam().name, "-DCMAKE_PREFIX_PATH=" + prefix,
                                std::string("-DCMAKE_EXE_LINKER_FLAGS=") + PLK_LOADER_LINK_FLAGS},
                               options);
    ASSERT_EQ(hc.status, 0) << hc.out << hc.err;
    RunResult hb = build(dir.file("host-build"));
    ASSERT_EQ(hb.status, 0) << hb.out << hb.err;
    RunResult ran = run_program({dir.file("host-build/host"), module});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, expected);

    if (!on_path("pkg-config")) return;
    RunOptions pc = options;
    pc.env["PKG_CONFIG_PATH"] = prefix + "/share/pkgconfig";
    RunResult cflags = run_program({"pkg-config", "--cflags", "ruz3iva-plkloader"}, pc);
    std::string cflags_text = cflags.out.substr(0, cflags.out.find_last_not_of(" \n") + 1);
    EXPECT_EQ(cflags_text, "-m32 -I" + prefix + "/include");  // a plain path
    RunResult flags = run_program({"pkg-config", "--cflags", "--libs", "ruz3iva-plkloader"}, pc);
    ASSERT_EQ(flags.status, 0) << flags.err;
    std::vector<std::string> command = {"cc", "-o", dir.file("host-pc"), host + "/host.c"};
    std::istringstream words(flags.out);
    for (std::string word; words >> word;) command.push_back(word);
    if (*PLK_LOADER_LINK_FLAGS) command.push_back(PLK_LOADER_LINK_FLAGS);
    RunResult linked = run_program(command);
    ASSERT_EQ(linked.status, 0) << linked.err;
    RunResult pc_ran = run_program({dir.file("host-pc"), module});
    EXPECT_EQ(pc_ran.status, 0) << pc_ran.err;
    EXPECT_EQ(pc_ran.out, expected);
}

// The first test shows that a request for 1.0 is met; this one asks for 99. With NONE the project
// enables no language, so no compiler check comes before find_package.
TEST_P(CmakePackage, RefusesAnotherMajorVersion) {
    std::string project = dir.file("too-new");
    write_text(project + "/CMakeLists.txt",
               "cmake_minimum_required(VERSION 3.20)\nproject(too_new NONE)\n"
               "find_package(ruz3iva 99 REQUIRED)\n");
    RunResult c = configure(project, dir.file("build"));
    EXPECT_NE(c.status, 0);
    // The package's name must be in the error output, since a nonzero status alone could come from
    // some other failure.
    EXPECT_NE(c.err.find("ruz3iva"), std::string::npos) << c.err;
}

// Each test runs as a ninja and a make instance. The program supplies the suffix because test
// names allow no spaces.
INSTANTIATE_TEST_SUITE_P(Generators, CmakePackage,
                         ::testing::Values(Generator{"Ninja", "ninja"},
                                           Generator{"Unix Makefiles", "make"}),
                         [](const auto& info) { return std::string(info.param.program); });

// The README's import-library project, copied as it stands into a new folder (each block that
// opens with its file's name in a comment), configured against the installed package and built.
TEST_P(CmakePackage, ReadmeImportLibraryProjectBuildsAsCopied) {
    const std::string readme = read_text(source_dir() + "/README.md");
    const std::string project = dir.file("calc");
    int files = 0;
    for (const char* opening : {"```cmake\n# ", "```c\n/* "}) {
        for (size_t at = readme.find(opening); at != std::string::npos;
             at = readme.find(opening, at + 1)) {
            size_t name_at = at + std::string(opening).size();
            size_t name_end = readme.find_first_of(" \n", name_at);
            const std::string name = readme.substr(name_at, name_end - name_at);
            size_t body = readme.find('\n', at) + 1;
            write_text(project + "/" + name, readme.substr(body, readme.find("```", body) - body));
            ++files;
        }
    }
    ASSERT_EQ(files, 4);
    RunResult c = configure(project, dir.file("calc-build"));
    ASSERT_EQ(c.status, 0) << c.out << c.err;
    RunResult b = build(dir.file("calc-build"));
    ASSERT_EQ(b.status, 0) << b.out << b.err;
    EXPECT_TRUE(fs::exists(dir.file("calc-build/caller.exe")));
    EXPECT_FALSE(parse_extended_module(read_file(dir.file("calc-build/calc.plk"))).exports.empty());
}
