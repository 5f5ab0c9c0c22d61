// cmake/PlkModule.cmake: projects that build modules with CMake and the i686 cross compilers.
// The example project and a generated one with many modules are configured and built in parallel.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "testlib/file_text.hpp"
#include "testlib/files.hpp"
#include "testlib/toolchain.hpp"

using namespace plk::test;
namespace fs = std::filesystem;

namespace {

using Names = std::set<std::string>;

// The temporary stream is closed at the end of its statement, so the file is complete before a
// caller starts CMake on it. The parent folders are made first, which lets callers name a project
// folder that does not exist yet.
void write_text(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A set makes the comparisons independent of the order in which the module lists its exports.
Names export_names(const ParsedModule& module) {
    Names names;
    for (const ParsedExport& e : module.exports) names.insert(e.name);
    return names;
}

// nm marks global code symbols with T, so references and local symbols are left out. The names of
// all the archive's members are merged into one set.
Names text_symbols(const std::string& archive) {
    Names names;
    for (const NmSymbol& s : nm_symbols(archive))
        if (s.type == 'T') names.insert(s.name);
    return names;
}

// Every plk_tmp* file under `root`: none may be left by a build.
std::vector<std::string> temporary_files(const std::string& root) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.path().filename().string().rfind("plk_tmp", 0) == 0)
            found.push_back(entry.path());
    return found;
}

// The name is what cmake -G receives; the program is what has to be on PATH for that generator to
// work.
struct Generator {
    const char* name;
    const char* program;
};

// GoogleTest finds this by argument-dependent lookup and prints the generator's name in place of
// the raw bytes of the struct.
void PrintTo(const Generator& generator, std::ostream* out) {
    *out << generator.name;
}

// Each test runs once per generator, in a temporary folder of its own. configure() has to succeed
// on a build folder before build() is called on it; both return the result unchecked, so the test
// can show the output on failure.
class CmakeHelper : public ::testing::TestWithParam<Generator> {
  protected:
    // A skip here returns at once and GoogleTest then leaves out the test body, so the body can
    // rely on the copies made at the end.
    void SetUp() override {
        PLK_REQUIRE_TOOLCHAIN();
        if (!on_path("cmake")) GTEST_SKIP() << "cmake not installed";
        if (!on_path(GetParam().program)) GTEST_SKIP() << GetParam().program << " not installed";
        // A copy of the helper and of the examples, so that the test may touch their sources.
        fs::create_directories(dir.file("src"));
        fs::copy(source_dir() + "/cmake", dir.file("src/cmake"), fs::copy_options::recursive);
        fs::copy(source_dir() + "/examples", dir.file("src/examples"), fs::copy_options::recursive);
    }

    // Works on the copied toolchain file but on the tool and library folder of the build under
    // test. With an empty build_type the option is not passed at all, which leaves the choice to
    // the project.
    RunResult configure(const std::string& project, const std::string& build,
                        const std::string& build_type = "") {
        std::vector<std::string> argv{
            "cmake",
            "-S",
            project,
            "-B",
            build,
            "-G",
            GetParam().name,
            "-DCMAKE_TOOLCHAIN_FILE=" + dir.file("src/cmake/i686-w64-mingw32.cmake"),
            "-DPLK_TOOL=" + tool_binary(),
            "-DPLK_LD_LIBRARY_PATH=" + library_dir()};
        if (!build_type.empty()) argv.push_back("-DCMAKE_BUILD_TYPE=" + build_type);
        return run_program(argv, options_);
    }

    RunResult build(const std::string& build_dir) {
        return run_program({"cmake", "--build", build_dir, "--parallel", "8"}, options_);
    }

    TempDir dir;
    // Shared by configure(), build() and the install step, so a change to the environment made
    // before configuring also holds while building.
    RunOptions options_;
};

}  // namespace

TEST_P(CmakeHelper, BuildsTheExampleModulesAndRebuildsOnlyWhatChanged) {
    std::string out = dir.file("build");
    RunResult c = configure(dir.file("src/examples"), out);
    ASSERT_EQ(c.status, 0) << c.out << c.err;
    RunResult b = build(out);
    ASSERT_EQ(b.status, 0) << b.out << b.err;

    ParsedModule demo = parse_extended_module(read_file(out + "/demo.plk"));
    Names demo_exports = export_names(demo);
    EXPECT_EQ(demo_exports, (Names{"_demo_greet", "_demo_parse", "_demo_parsed_count",
                                   "_demo_banner", "_demo_greetings", "_demo_volume"}));
    EXPECT_EQ(demo.dependencies, std::vector<std::string>{"util.plk"});
    // Its C++ sources throw: the compiler's C++ library, carried, defines the run time.
    for (const ParsedUnresolved& u : demo.unresolved)
        EXPECT_FALSE(u.name.starts_with("___cxa_throw") || u.name.starts_with("__Unwind_"))
            << u.name;
    EXPECT_GE(demo.init_offset, 0);
    EXPECT_GE(demo.fini_offset, 0);
    ParsedModule stats = parse_extended_module(read_file(out + "/stats.plk"));
    // These are the mangled names of stats::mean(const int*, int) and stats::largest(const int*,
    // int), with the target's extra leading underscore.
    EXPECT_EQ(export_names(stats), (Names{"__ZN5stats4meanEPKii", "__ZN5stats7largestEPKii"}));
    EXPECT_TRUE(stats.description.empty());
    ParsedModule util = parse_extended_module(read_file(out + "/util.plk"));
    // The stored description includes its terminating zero byte, so the expected string needs one
    // too.
    EXPECT_EQ(std::string(util.description.begin(), util.description.end()),
              std::string("example helpers") + '\0');

    // 64-bit division and a 64 KB local array, through the compiler's helper routines.
    ParsedModule wide = parse_extended_module(read_file(out + "/wide.plk"));
    EXPECT_TRUE(wide.unresolved.empty());
    if (PLK_WITH_RUNTIME) {
        std::string plkrun = (fs::path(tool_binary()).parent_path() / "runtime/plkrun").string();
        RunResult ran = run_program({plkrun, out + "/wide.plk", "_wide_table_sum:3"});
        EXPECT_EQ(ran.status, 0) << ran.err;
        int sum = 0;  // as the module computes it
        // Repeats the module's arithmetic for the argument 3, keeping only the low byte of each
        // product: i = 97 gives 291, which counts as 35. The steps of 97 visit 676 elements, the
        // last at 65475.
        for (unsigned i = 0; i < 65536; i += 97) sum += static_cast<unsigned char>(3 * i);
        EXPECT_EQ(ran.out, std::to_string(sum) + "\n");
    }

    Names demo_library = text_symbols(out + "/libdemo.a");
    // A program links against the import library by the module's own names, so each export must be
    // defined there as code.
    for (const std::string& name : demo_exports) EXPECT_TRUE(demo_library.count(name)) << name;
    EXPECT_TRUE(demo_library.count("_dlload_DEMO"));
    EXPECT_TRUE(text_symbols(out + "/libstats.a").count("_dlload_STATS"));
    EXPECT_TRUE(text_symbols(out + "/libutil.a").count("_dlload_UTIL"));
    EXPECT_EQ(temporary_files(out), std::vector<std::string>{});

    // Nothing changed: no module is built again.
    RunResult again = build(out);
    ASSERT_EQ(again.status, 0) << again.err;
    // The check rests on the helper's progress message; the search after the real change below
    // shows that the message does appear when a module is built.
    EXPECT_EQ(again.out.find("Building module"), std::string::npos) << again.out;

    // A changed source of demo.plk builds demo.plk and its import library, and nothing else.
    // Newer than everything the build made, however long it took.
    auto before = fs::last_write_time(out + "/libdemo.a");
    // Starts at the smallest time so that the first readable entry replaces it.
    fs::file_time_type newest = fs::file_time_type::min();
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
        std::error_code error;
        // The overload with an error code does not throw, so an entry whose time cannot be read,
        // such as a dangling link, is passed over.
        fs::file_time_type time = fs::last_write_time(entry.path(), error);
        if (!error) newest = std::max(newest, time);
    }
    // Setting the time, without changing the contents, is enough for the build tools. A full
    // second beyond the newest output keeps the source newer even where file times are coarse, and
    // no sleep is needed.
    fs::last_write_time(dir.file("src/examples/parse.cpp"), newest + std::chrono::seconds(1));
    RunResult rebuilt = build(out);
    ASSERT_EQ(rebuilt.status, 0) << rebuilt.err;
    EXPECT_NE(rebuilt.out.find("Building module demo.plk"), std::string::npos) << rebuilt.out;
    EXPECT_EQ(rebuilt.out.find("Building module util.plk"), std::string::npos) << rebuilt.out;
    EXPECT_EQ(rebuilt.out.find("Building module stats.plk"), std::string::npos) << rebuilt.out;
    // The import library was written again as well, not just the module.
    EXPECT_NE(fs::last_write_time(out + "/libdemo.a"), before);
}

// Many modules at once, with every option of the helper: each run works in a folder of its own,
// so no module picks up another's linker output or import text.
TEST_P(CmakeHelper, BuildsManyModulesAtOnceEachFromItsOwnObjects) {
    constexpr int count = 8;
    std::string project = dir.file("many");
    std::string lists =
        "cmake_minimum_required(VERSION 3.20)\nproject(many C)\n"
        "list(APPEND CMAKE_MODULE_PATH \"" +
        dir.file("src/cmake") +
        "\")\n"
        "include(PlkModule)\n";
    for (int i = 0; i < count; ++i) {
        std::string n = std::to_string(i);
        // Enough code that the runs overlap.
        std::string source = "int host_value(int);\n";
        // For module 0 the first function is part0_0, which returns host_value(x * 1) + 0. The 200
        // calls to one undefined function are what the count of relative references is checked
        // against later.
        for (int k = 0; k < 200; ++k)
            source += "int part" + n + "_" + std::to_string(k) +
                      "(int x) { return host_value(x * " + std::to_string(k + 1) + ") + " + n +
                      "; }\n";
        source += "int mod" + n + "_value(void) { return part" + n + "_7(" + n + "); }\n";
        write_text(project + "/m" + n + ".c", source);
        // The options pull against each other on purpose. _part0_1 as a prefix covers _part0_10
        // and _part0_199 as well as itself, and the exclusion must win over the export. One
        // dependency contains a space and the description a semicolon, which CMake would otherwise
        // take as a list separator. Only the last module asks for an autoresolved library.
        lists += "plk_add_module(m" + n + " OUTPUT out/m" + n + ".plk SOURCES m" + n + ".c" +
                 " EXPORT _mod _part" + n + "_1 EXCLUDE _part" + n +
                 "_1 DEPENDS base.plk \"sub dir/x.plk\"" +
                 " ALLOW_UNRESOLVED DESCRIPTION \"module " + n + "; built in parallel\"" +
                 " IMPORT_LIBRARY lib/libm" + n + ".a" + (i == count - 1 ? " AUTORESOLVED" : "") +
                 ")\n";
    }
    write_text(project + "/CMakeLists.txt", lists);

    // The autoresolved library needs zev3era: a stand-in that writes a small C source.
    options_.env["PATH"] = test_data_dir() + "/fakes:" + std::string(std::getenv("PATH"));
    std::string out = dir.file("build");
    RunResult c = configure(project, out);
    ASSERT_EQ(c.status, 0) << c.out << c.err;
    RunResult b = build(out);
    ASSERT_EQ(b.status, 0) << b.out << b.err;

    for (int i = 0; i < count; ++i) {
        std::string n = std::to_string(i);
        SCOPED_TRACE("module m" + n);
        ParsedModule module = parse_extended_module(read_file(out + "/out/m" + n + ".plk"));
        // Exactly one name may remain: the excluded functions are gone, and so are those that no
        // prefix selected, such as _part0_7.
        EXPECT_EQ(export_names(module), Names{"_mod" + n + "_value"});
        EXPECT_EQ(module.dependencies, (std::vector<std::string>{"base.plk", "sub dir/x.plk"}));
        EXPECT_EQ(std::string(module.description.begin(), module.description.end()),
                  "module " + n + "; built in parallel" + '\0');
        // The calls share a single entry for the name, with one recorded place per call.
        ASSERT_EQ(module.unresolved.size(), 1u);
        EXPECT_EQ(module.unresolved[0].name, "_host_value");
        EXPECT_GE(module.unresolved[0].relative.size(), 200u);

        Names library = text_symbols(out + "/lib/libm" + n + ".a");
        EXPECT_TRUE(library.count("_mod" + n + "_value"));
        EXPECT_TRUE(library.count("_dlload_M" + n));
        // The symbol may carry the target's underscore or not, so both spellings are added up. The
        // sum must be 1 for the last module and 0 for the others, which shows that the option did
        // not spread.
        EXPECT_EQ(
            library.count("zev3era_resolved_count") + library.count("_zev3era_resolved_count"),
            i == count - 1 ? 1u : 0u);
    }
    EXPECT_EQ(temporary_files(out), std::vector<std::string>{});
}

// Debug builds pass -g and install the companion beside the module; a Release build of the same
// tree removes it and installs none.
TEST_P(CmakeHelper, DebuggingConfigurationsWriteAndInstallTheCompanion) {
    const std::string project = dir.file("debugged");
    // The whole function stands on the first line, which is the line addr2line has to report
    // below.
    write_text(project + "/m.c", "int m_value(int x) { return x + 1; }\n");
    write_text(project + "/CMakeLists.txt",
               "cmake_minimum_required(VERSION 3.20)\nproject(debugged C)\n"
               "list(APPEND CMAKE_MODULE_PATH \"" +
                   dir.file("src/cmake") +
                   "\")\ninclude(PlkModule)\n"
                   "plk_add_module(m OUTPUT m.plk SOURCES m.c)\n"
                   "plk_install_module(m DESTINATION lib/plk)\n");
    // Both configurations use this one folder, and Debug must come first: the Release pass then
    // finds a companion left behind and shows that it is removed.
    const std::string out = dir.file("build");
    for (const char* configuration : {"Debug", "Release"}) {
        SCOPED_TRACE(configuration);
        const bool debugging = std::string(configuration) == "Debug";
        RunResult c = configure(project, out, configuration);
        ASSERT_EQ(c.status, 0) << c.out << c.err;
        RunResult b = build(out);
        ASSERT_EQ(b.status, 0) << b.out << b.err;
        // Each configuration installs to its own prefix, so the Debug companion cannot be mistaken
        // for one installed by Release.
        const std::string prefix = dir.file(std::string("prefix-") + configuration);
        RunResult i = run_program({"cmake", "--install", out, "--prefix", prefix}, options_);
        ASSERT_EQ(i.status, 0) << i.out << i.err;
        // Installing must leave the module's bytes unchanged.
        EXPECT_EQ(read_file(prefix + "/lib/plk/m.plk"), read_file(out + "/m.plk"));
        EXPECT_EQ(fs::exists(out + "/m.plk.debug"), debugging);
        EXPECT_EQ(fs::exists(prefix + "/lib/plk/m.plk.debug"), debugging);
        if (debugging) {
            // The module's only function starts at address 0. With -f the function's name is
            // printed first, and -s drops the folder from the file name.
            RunResult line =
                run_program({"addr2line", "-f", "-s", "-e", prefix + "/lib/plk/m.plk.debug", "0"});
            EXPECT_EQ(line.out, "m_value\nm.c:1\n") << line.err;
        }
    }
}

// The tests are named after the program because GoogleTest does not allow the space in "Unix
// Makefiles" in a test name.
INSTANTIATE_TEST_SUITE_P(Generators, CmakeHelper,
                         ::testing::Values(Generator{"Ninja", "ninja"},
                                           Generator{"Unix Makefiles", "make"}),
                         [](const auto& info) { return std::string(info.param.program); });

// The README's commands for the example project, run as written in a source tree (the helper,
// the examples and the linker script) with the tool installed in $HOME/zv.
TEST(CmakeHelperReadme, ExampleProjectCommandsRunAsWritten) {
    PLK_REQUIRE_TOOLCHAIN();
    for (const char* program : {"cmake", "ninja", "bash"})
        if (!on_path(program)) GTEST_SKIP() << program << " not installed";
    // The block is found by its first command, so rewording that command in the README also means
    // changing it here.
    const std::string commands = readme_commands("cmake -S examples -B build-examples");
    ASSERT_NE(commands, "") << "no block of the README starts with the example project's commands";

    TempDir dir;
    std::string build_dir = fs::path(tool_binary()).parent_path().string();
    // The prefix is home/zv because HOME is set to the home folder below, which makes $HOME/zv in
    // the commands lead to this installation.
    RunResult install =
        run_program({"cmake", "--install", build_dir, "--prefix", dir.file("home/zv")});
    ASSERT_EQ(install.status, 0) << install.err;
    std::string tree = dir.file("tree");
    fs::create_directories(tree);
    // Only these folders are copied, so a command that relied on anything else in the source tree
    // would fail.
    for (const char* folder : {"cmake", "examples", "lib"})
        fs::copy(source_dir() + "/" + folder, tree + "/" + folder, fs::copy_options::recursive);
    RunOptions options;
    options.cwd = tree;
    options.env["HOME"] = dir.file("home");
    // Settings from the shell that runs the tests must not replace what the commands themselves
    // provide.
    for (const char* name : {"PLK_TOOL", "PLK_LD", "PLK_AS", "PLK_AR", "PLK_CC", "PLK_SC",
                             "PLK_LD_LIBRARY_PATH", "ZVDIR"})
        options.env[name] = std::nullopt;
    // With these options bash stops at the first failing command, also inside a pipe, and treats
    // an unset variable as an error. Without them only the last command's status would count.
    RunResult r = run_program({"bash", "-euo", "pipefail", "-c", commands}, options);
    ASSERT_EQ(r.status, 0) << commands << r.out << r.err;
    for (const char* module : {"util.plk", "demo.plk", "stats.plk", "wide.plk"})
        EXPECT_FALSE(
            parse_extended_module(read_file(tree + "/build-examples/" + module)).exports.empty())
            << module;
}
