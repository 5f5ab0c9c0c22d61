// The debug companion of -g, built from real objects: the module stays byte for byte what it is
// without -g, binutils and gdb read the companion at the module's offsets, and it is written and
// removed like the module.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "testlib/files.hpp"
#include "testlib/module_parser.hpp"
#include "testlib/process.hpp"
#include "testlib/toolchain.hpp"

namespace plk::test {
namespace {

std::vector<uint8_t> bytes_of_text(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

class DebugCompanionBuild : public ::testing::Test {
  protected:
    void SetUp() override { PLK_REQUIRE_TOOLCHAIN(); }

    // a.o and b.o compiled in the test's folder under their own names, with `flags`.
    std::vector<std::string> objects(const std::vector<std::string>& flags) {
        write_debugged_sources(dir.path());
        for (const char* source : {"a.c", "b.c"}) {
            std::vector<std::string> argv{cross_tool("gcc"), "-c", source};
            argv.insert(argv.end(), flags.begin(), flags.end());
            RunResult compiled = run_program(argv, RunOptions{dir.path(), {}, false, ""});
            EXPECT_EQ(compiled.status, 0) << compiled.err;
        }
        return {"a.o", "b.o"};
    }

    RunResult build(std::vector<std::string> args, const std::vector<std::string>& inputs) {
        args.insert(args.end(), inputs.begin(), inputs.end());
        return run_tool_with_toolchain(dir.path(), args);
    }

    TempDir dir;
};

TEST_F(DebugCompanionBuild, ModuleEchoAndBytesAreThoseOfTheBuildWithoutG) {
    const struct {
        const char* what;
        std::vector<std::string> flags;
        bool cxx;
        bool carries_cxx_library = false;
    } cases[] = {
        {"C, -O0", {"-g", "-O0"}, false},
        {"C, -O2", {"-g", "-O2"}, false},
        {"C, objects without debugging information", {"-O2"}, false},
        // Constructors and exceptions: start-up objects and a frame table.
        {"C++ with constructors", {"-g", "-O2"}, true},
        // And the C++ library the module carries, linked with the module's objects.
        {"C++ with its own C++ library", {"-g", "-O0"}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> inputs =
            c.cxx ? std::vector<std::string>{compile_source(dir.path(), toolchain_data("ctors.cpp"),
                                                            c.flags)}
                  : objects(c.flags);
        if (c.carries_cxx_library)
            for (const std::string& library : cxx_module_libraries("g++"))
                inputs.push_back(library);
        RunResult plain = build({"-V", "-U", "-o", "plain.plk"}, inputs);
        ASSERT_EQ(plain.status, 0) << plain.err;
        RunResult debug = build({"-V", "-U", "-g", "-o", "debug.plk"}, inputs);
        ASSERT_EQ(debug.status, 0) << debug.err;
        EXPECT_EQ(read_file(dir.file("plain.plk")), read_file(dir.file("debug.plk")));
        EXPECT_FALSE(dir.exists("plain.plk.debug"));
        EXPECT_TRUE(dir.exists("debug.plk.debug"));
        // The echo shows the command as it runs: the same words less -S.
        std::string expected = plain.out;
        ASSERT_NE(expected.find(" -X -S -r "), std::string::npos) << expected;
        expected.replace(expected.find(" -X -S -r "), 10, " -X -r ");
        EXPECT_EQ(debug.out, expected);
        std::remove(dir.file("plain.plk").c_str());
        std::remove(dir.file("debug.plk").c_str());
        std::remove(dir.file("debug.plk.debug").c_str());
    }
}

TEST_F(DebugCompanionBuild, BinutilsAndGdbReadTheCompanionAtTheModulesOffsets) {
    RunResult built = build({"-g", "-U", "-o", "m.plk"}, objects({"-g", "-O0"}));
    ASSERT_EQ(built.status, 0) << built.err;
    const ParsedModule module = parse_extended_module(read_file(dir.file("m.plk")));
    const std::string companion = dir.file("m.plk.debug");

    // Each export, by its offset in the module, is the function and line the sources say.
    const struct {
        const char* export_name;
        const char* answer;  // addr2line -f -s
    } exports[] = {{"_twice", "twice\na.c:2\n"},
                   {"_crash", "crash\na.c:10\n"},
                   {"_helper", "helper\nb.c:2\n"}};
    for (const auto& e : exports) {
        SCOPED_TRACE(e.export_name);
        uint32_t offset = UINT32_MAX;
        for (const ParsedExport& x : module.exports)
            if (x.name == e.export_name) offset = x.offset;
        ASSERT_NE(offset, UINT32_MAX);
        char address[16];
        std::snprintf(address, sizeof address, "0x%x", offset);
        RunResult line = run_program({"addr2line", "-f", "-s", "-e", companion, address});
        EXPECT_EQ(line.out, e.answer) << line.err;
    }
    // The static function is in the symbol table too.
    RunResult nm = run_program({"nm", companion});
    EXPECT_NE(nm.out.find(" t load\n"), std::string::npos) << nm.out;
    RunResult info = run_program({"readelf", "-wi", companion});
    EXPECT_NE(info.out.find("doubled"), std::string::npos);
    RunResult lines = run_program({"objdump", "--dwarf=decodedline", companion});
    EXPECT_NE(lines.out.find("b.c"), std::string::npos) << lines.out;

    // gdb places it at a base: twice's line is the export's offset from there.
    if (!on_path("gdb")) GTEST_SKIP() << "gdb not installed";
    RunResult gdb = run_program({"gdb", "-batch", "-nx", "-ex",
                                 "add-symbol-file " + companion + " -o 0x10000000", "-ex",
                                 "info line b.c:3", "-ex", "info scope twice"});
    EXPECT_EQ(gdb.status, 0) << gdb.err;
    uint32_t helper = 0;
    for (const ParsedExport& x : module.exports)
        if (x.name == "_helper") helper = x.offset;
    const std::string line_start = "Line 3 of \"b.c\" starts at address 0x";
    const size_t at = gdb.out.find(line_start);
    ASSERT_NE(at, std::string::npos) << gdb.out;
    const uint32_t address = std::stoul(gdb.out.substr(at + line_start.size()), nullptr, 16);
    // Past helper's prologue, inside helper.
    EXPECT_GT(address, 0x10000000 + helper);
    EXPECT_LT(address, 0x10000000 + helper + 16);
    EXPECT_NE(gdb.out.find("Symbol doubled is "), std::string::npos) << gdb.out;
}

TEST_F(DebugCompanionBuild, FailedBuildsLeaveNeitherModuleNorCompanion) {
    const std::vector<std::string> inputs = objects({"-g", "-O0"});
    // An unresolved symbol (no -U): the stale module and companion go as well.
    write_file(dir.file("m.plk"), bytes_of_text("old module"));
    write_file(dir.file("m.plk.debug"), bytes_of_text("old companion"));
    RunResult unresolved = build({"-g", "-o", "m.plk", "a.o"}, {});
    EXPECT_NE(unresolved.status, 0);
    EXPECT_NE(unresolved.err.find("unresolved symbol `_helper'"), std::string::npos)
        << unresolved.err;
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a.c", "a.o", "b.c", "b.o"}));

    // A companion that cannot be written: no module either.
    ASSERT_EQ(mkdir(dir.file("m.plk.debug").c_str(), 0755), 0);
    RunResult unwritable = build({"-g", "-o", "m.plk"}, inputs);
    EXPECT_EQ(unwritable.status, 254);
    EXPECT_NE(unwritable.err.find("cannot open file `m.plk.debug' for writing"), std::string::npos)
        << unwritable.err;
    EXPECT_FALSE(dir.exists("m.plk"));

    // A companion that would replace an input is refused before the linker runs.
    ASSERT_EQ(rmdir(dir.file("m.plk.debug").c_str()), 0);
    write_file(dir.file("m.plk.debug"), bytes_of_text("an input"));
    RunResult input = build({"-g", "-o", "m.plk", "-P", "m.plk.debug"}, inputs);
    EXPECT_EQ(input.status, 255);
    EXPECT_NE(input.err.find("output file `m.plk.debug' is also an input"), std::string::npos)
        << input.err;
    EXPECT_EQ(read_file(dir.file("m.plk.debug")), bytes_of_text("an input"));
    EXPECT_FALSE(dir.exists("m.plk"));
}

// A module sent to a device has no folder for a companion: the build says so and writes none.
TEST_F(DebugCompanionBuild, ModuleOnADeviceGetsNoCompanion) {
    RunResult r = build({"-g", "-U", "-o", "/dev/null"}, objects({"-g", "-O0"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("warning: `/dev/null' is no file: no debug companion\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(std::filesystem::exists("/dev/null.debug"));
}

}  // namespace
}  // namespace plk::test
