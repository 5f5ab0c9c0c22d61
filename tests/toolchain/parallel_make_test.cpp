// make -j8 building eight modules and their import libraries in one folder: the runs take turns
// in the folder, so every module and library is byte for byte what the same build gives alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "testlib/coff_builder.hpp"
#include "testlib/toolchain.hpp"

using namespace plk::test;

namespace {

constexpr int module_count = 8;
constexpr int rounds = 20;

// Each module exports names of its own, so a module built from another run's linker output
// shows; the even ones have a constructor, so their runs write plk_tmpi.o and link twice.
std::string module_source(int n) {
    const std::string id = std::to_string(n);
    if (n % 2 == 0)
        return "struct Start" + id + " { int v; Start" + id + "() : v(" + id + ") {} };\n" +
               "static Start" + id + " start;\n" + "extern \"C\" int get_" + id +
               "(void) { return start.v; }\n";
    return "int value_" + id + " = " + id + ";\n" + "int get_" + id + "(void) { return value_" +
           id + " * " + id + "; }\n";
}

std::string name(const char* front, int n, const char* extension) {
    return front + std::to_string(n) + extension;
}

// Every result of a round: mN.plk and libmN.a.
std::map<std::string, std::vector<uint8_t>> results(const TempDir& dir) {
    std::map<std::string, std::vector<uint8_t>> bytes;
    for (int n = 1; n <= module_count; ++n)
        for (const std::string& file : {name("m", n, ".plk"), name("libm", n, ".a")})
            bytes[file] = read_file(dir.file(file));
    return bytes;
}

void remove_results(const TempDir& dir) {
    for (int n = 1; n <= module_count; ++n)
        for (const std::string& file : {name("m", n, ".plk"), name("libm", n, ".a")})
            std::remove(dir.file(file).c_str());
}

}  // namespace

TEST(ParallelMake, EightModulesInOneFolderGiveTheBytesOfSeparateBuilds) {
    PLK_REQUIRE_TOOLCHAIN();
    if (!on_path("make")) GTEST_SKIP() << "make not installed";
    TempDir dir;
    std::string all;
    for (int n = 1; n <= module_count; ++n) {
        compile_text(dir.path(), name("m", n, n % 2 == 0 ? ".cpp" : ".c"), module_source(n),
                     {"-O1"});
        all += " " + name("m", n, ".plk");
    }
    write_source(dir.path(), "Makefile",
                 "all:" + all + "\n%.plk: %.o\n\t\"$(RUZ)\" -o $@ $< -I lib$*.a\n");
    const RunOptions options = toolchain_options(dir.path());
    const std::string ruz = "RUZ=" + tool_binary();

    // The same builds one after the other.
    RunResult alone = run_program({"make", "-j1", ruz}, options);
    ASSERT_EQ(alone.status, 0) << alone.err;
    const std::map<std::string, std::vector<uint8_t>> expected = results(dir);
    for (const auto& [file, bytes] : expected) ASSERT_FALSE(bytes.empty()) << file;
    const std::vector<std::string> folder = dir.entries();

    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        remove_results(dir);
        RunResult r = run_program({"make", "-j8", ruz}, options);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        for (const auto& [file, bytes] : results(dir)) EXPECT_EQ(bytes, expected.at(file)) << file;
        // No temporary of any run stays behind.
        EXPECT_EQ(dir.entries(), folder);
    }
}
