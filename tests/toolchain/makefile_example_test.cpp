// examples/Makefile: the example modules built with GNU make, in parallel, again only where a
// source changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include "testlib/coff_builder.hpp"
#include "testlib/toolchain.hpp"

using namespace plk::test;
namespace fs = std::filesystem;

namespace {

using Names = std::set<std::string>;

const char* const outputs[] = {"util.plk",  "demo.plk",   "stats.plk", "wide.plk", "libutil.a",
                               "libdemo.a", "libstats.a", "libwide.a", "util.o",   "greet.o",
                               "parse.o",   "stats.o",    "wide.o"};

Names export_names(const std::string& module) {
    Names names;
    for (const ParsedExport& e : parse_extended_module(read_file(module)).exports)
        names.insert(e.name);
    return names;
}

// Each test gets its own copy of the examples and builds outside it, so changing a source's time
// does not touch the source tree.
class MakefileExample : public ::testing::Test {
  protected:
    void SetUp() override {
        PLK_REQUIRE_TOOLCHAIN();
        if (!on_path("make")) GTEST_SKIP() << "make not installed";
        // A copy of the sources, so that the test may touch them.
        fs::copy(source_dir() + "/examples", dir.file("src"), fs::copy_options::recursive);
    }

    // The build folder may exist already, so the same call serves for the first build and for
    // repeated ones. A variable given on make's command line overrides an assignment in the
    // Makefile, so the tool under test is used.
    RunResult make(const std::string& build, const std::string& jobs) {
        fs::create_directories(build);
        return run_program(
            {"make", "-f", dir.file("src/Makefile"), "-j" + jobs, "RUZ3IVA=" + tool_binary()},
            toolchain_options(build));
    }

    std::map<std::string, fs::file_time_type> times(const std::string& build) {
        std::map<std::string, fs::file_time_type> result;
        for (const char* file : outputs) result[file] = fs::last_write_time(build + "/" + file);
        return result;
    }

    TempDir dir;
};

}  // namespace

TEST_F(MakefileExample, BuildsInParallelAndAgainOnlyWhatAChangedSourceReaches) {
    std::string out = dir.file("build");
    RunResult first = make(out, "8");
    ASSERT_EQ(first.status, 0) << first.out << first.err;

    EXPECT_EQ(export_names(out + "/demo.plk"),
              (Names{"_demo_greet", "_demo_parse", "_demo_parsed_count", "_demo_banner",
                     "_demo_greetings", "_demo_volume"}));
    // Its C++ sources throw: the compiler's C++ library, carried, defines the run time.
    ParsedModule demo = parse_extended_module(read_file(out + "/demo.plk"));
    for (const ParsedUnresolved& u : demo.unresolved)
        EXPECT_FALSE(u.name.starts_with("___cxa_throw") || u.name.starts_with("__Unwind_"))
            << u.name;
    EXPECT_EQ(export_names(out + "/stats.plk"),
              (Names{"__ZN5stats4meanEPKii", "__ZN5stats7largestEPKii"}));
    EXPECT_TRUE(export_names(out + "/util.plk").count("_util_clamp"));
    const std::pair<const char*, const char*> entry_points[] = {{"libutil.a", "_dlload_UTIL"},
                                                                {"libdemo.a", "_dlload_DEMO"},
                                                                {"libstats.a", "_dlload_STATS"}};
    for (const auto& [library, entry] : entry_points) {
        Names symbols;
        for (const NmSymbol& s : nm_symbols(out + "/" + library)) symbols.insert(s.name);
        EXPECT_TRUE(symbols.count(entry)) << library;
    }
    // 64-bit division and a 64 KB local array: the compiler's helper routines are linked in, so
    // nothing is left unresolved, and the module runs.
    EXPECT_TRUE(parse_extended_module(read_file(out + "/wide.plk")).unresolved.empty());
    if (PLK_WITH_RUNTIME) {
        std::string plkrun = (fs::path(tool_binary()).parent_path() / "runtime/plkrun").string();
        RunResult ran = run_program({plkrun, out + "/wide.plk", "_wide_divide:1:0:3",
                                     "_wide_remainder:-1:0:7", "_wide_udivide:1:5:2"});
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(ran.out, std::to_string((1LL << 32) / 3) + "\n" +
                               std::to_string(int(-(1LL << 32) % 7)) + "\n" +
                               std::to_string(int(unsigned(((1ULL << 32) + 5) / 2))) + "\n");
    }
    // The same bytes as one link at a time, and no temporary file left anywhere.
    std::string serial = dir.file("serial");
    RunResult one = make(serial, "1");
    ASSERT_EQ(one.status, 0) << one.err;
    for (const char* module : {"util.plk", "demo.plk", "stats.plk", "wide.plk"})
        EXPECT_EQ(read_file(out + "/" + module), read_file(serial + "/" + module)) << module;
    for (const auto& entry : fs::recursive_directory_iterator(out))
        EXPECT_NE(entry.path().filename().string().rfind("plk_tmp", 0), 0u) << entry.path();

    // Nothing changed: nothing is made.
    auto before = times(out);
    RunResult again = make(out, "8");
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("Nothing to be done"), std::string::npos) << again.out;
    EXPECT_EQ(times(out), before);

    // parse.cpp changed after everything was made: parse.o, demo.plk and libdemo.a are made
    // again, nothing else.
    fs::file_time_type newest = fs::file_time_type::min();
    for (const auto& [file, time] : before) newest = std::max(newest, time);
    fs::last_write_time(dir.file("src/parse.cpp"), newest + std::chrono::seconds(1));
    RunResult touched = make(out, "8");
    ASSERT_EQ(touched.status, 0) << touched.err;
    auto after = times(out);
    for (const char* file : outputs) {
        bool remade = std::string(file) == "parse.o" || std::string(file) == "demo.plk" ||
                      std::string(file) == "libdemo.a";
        EXPECT_EQ(after[file] != before[file], remade) << file;
    }
}
