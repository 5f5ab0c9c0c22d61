// The installed CMake package: a project that knows only the install prefix finds the tool with
// find_package, builds a module with plk_add_module and links a program with its import library.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include "testlib/coff_builder.hpp"
#include "testlib/toolchain.hpp"

using namespace plk::test;
namespace fs = std::filesystem;

namespace {

void write_text(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Generator {
    const char* name;
    const char* program;
};

void PrintTo(const Generator& generator, std::ostream* out) {
    *out << generator.name;
}

const char* const consumer_lists = R"(cmake_minimum_required(VERSION 3.20)
project(consumer C)
find_package(ruz3iva 1.0 REQUIRED)
plk_add_module(mine OUTPUT mine.plk SOURCES mine.c ALLOW_UNRESOLVED IMPORT_LIBRARY lib/libmine.a)
add_executable(caller caller.c)
# This tool chain's linker names its programs *.exe.
set_target_properties(caller PROPERTIES SUFFIX .exe)
target_link_libraries(caller PRIVATE mine::import)
file(GENERATE OUTPUT tool.txt CONTENT "$<TARGET_FILE:ruz3iva::ruz3iva>")
)";

// A program of the i686 tool chain that calls the module through its import library; the loader
// routines the stubs call are stand-ins here (nothing runs).
const char* const caller_source = R"(int mine_twice(int);
int dlstatbind(void) { return 0; }
int dlstatunbind(void) { return 0; }
int main(void) { return mine_twice(21); }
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
        // Nothing of the source tree or of the tool's settings reaches the project.
        for (const char* name : {"PLK_TOOL", "PLK_LD", "PLK_AS", "PLK_AR", "PLK_CC", "PLK_SC",
                                 "PLK_LD_LIBRARY_PATH", "ZVDIR", "CMAKE_PREFIX_PATH"})
            options.env[name] = std::nullopt;
    }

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
    write_text(project + "/mine.c", "int mine_twice(int x) { return 2 * x; }\n");
    write_text(project + "/caller.c", caller_source);
    std::string out = dir.file("build");
    RunResult c = configure(project, out);
    ASSERT_EQ(c.status, 0) << c.out << c.err;
    EXPECT_EQ(read_text(out + "/tool.txt"), prefix + "/bin/ruz3iva");
    RunResult b = build(out);
    ASSERT_EQ(b.status, 0) << b.out << b.err;

    ParsedModule module = parse_extended_module(read_file(out + "/mine.plk"));
    ASSERT_EQ(module.exports.size(), 1u);
    EXPECT_EQ(module.exports[0].name, "_mine_twice");
    // The program holds the library's stub and loader entry point, linked from lib/libmine.a.
    std::set<std::string> linked;
    for (const NmSymbol& s : nm_symbols(out + "/caller.exe")) linked.insert(s.name);
    EXPECT_TRUE(linked.count("_dlload_MINE"));
    EXPECT_TRUE(linked.count("_mine_twice"));

    RunResult again = build(out);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out.find("Building module"), std::string::npos) << again.out;
    EXPECT_EQ(again.out.find("Linking"), std::string::npos) << again.out;

    // A changed module source: the module and its library are made again, the program relinked.
    auto before = fs::last_write_time(out + "/caller.exe");
    write_text(project + "/mine.c",
               "int mine_twice(int x) { return x + x; }\nint mine_more(void) { return 1; }\n");
    fs::last_write_time(project + "/mine.c",
                        fs::last_write_time(project + "/mine.c") + std::chrono::seconds(5));
    RunResult rebuilt = build(out);
    ASSERT_EQ(rebuilt.status, 0) << rebuilt.err;
    EXPECT_NE(rebuilt.out.find("Building module mine.plk"), std::string::npos) << rebuilt.out;
    EXPECT_NE(rebuilt.out.find("Linking C executable caller"), std::string::npos) << rebuilt.out;
    EXPECT_NE(fs::last_write_time(out + "/caller.exe"), before);
    EXPECT_EQ(parse_extended_module(read_file(out + "/mine.plk")).exports.size(), 2u);
}

TEST_P(CmakePackage, RefusesAnotherMajorVersion) {
    std::string project = dir.file("too-new");
    write_text(project + "/CMakeLists.txt",
               "cmake_minimum_required(VERSION 3.20)\nproject(too_new NONE)\n"
               "find_package(ruz3iva 99 REQUIRED)\n");
    RunResult c = configure(project, dir.file("build"));
    EXPECT_NE(c.status, 0);
    EXPECT_NE(c.err.find("ruz3iva"), std::string::npos) << c.err;
}

INSTANTIATE_TEST_SUITE_P(Generators, CmakePackage,
                         ::testing::Values(Generator{"Ninja", "ninja"},
                                           Generator{"Unix Makefiles", "make"}),
                         [](const auto& info) { return std::string(info.param.program); });
