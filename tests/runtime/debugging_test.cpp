// Debugging a module where it was built: gdb in batch mode on plkrun and on a host that loads a
// module twice, with the companion that -g writes, at two load addresses; the crash report's
// source line. What the module's code computes is checked against the same sources built
// natively.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "runtime/runtime_programs.hpp"
#include "testlib/file_text.hpp"
#include "testlib/files.hpp"
#include "testlib/toolchain.hpp"

using namespace plk::test;

namespace {

// Line numbers matter: the tests stop at a.c:3 and b.c:4 and the crash is at a.c:8.

std::string between(const std::string& text, const std::string& from, const std::string& to) {
    const size_t begin = text.find(from);
    if (begin == std::string::npos) return "";
    const size_t end = text.find(to, begin + from.size());
    return text.substr(begin + from.size(),
                       end == std::string::npos ? end : end - begin - from.size());
}

class Debugging : public ::testing::Test {
  protected:
    void SetUp() override {
        PLK_REQUIRE_TOOLCHAIN();
        if (!on_path("gdb")) GTEST_SKIP() << "gdb not installed";
        write_debugged_sources(dir.path());
        // Compiled from the folder under their own names, as a build does: the line table names
        // a.c and b.c.
        for (const char* source : {"a.c", "b.c"}) {
            RunResult compiled = run_program({cross_tool("gcc"), "-g", "-O0", "-c", source},
                                             RunOptions{dir.path(), {}, false, ""});
            ASSERT_EQ(compiled.status, 0) << compiled.err;
        }
        RunResult built = run_tool_with_toolchain(dir.path(), {"-g", "-o", "m.plk", "a.o", "b.o"});
        ASSERT_EQ(built.status, 0) << built.err;
        ASSERT_TRUE(dir.exists("m.plk.debug"));
    }

    // gdb -batch -nx on `program`, with the loader's extension allowed to load from the folder
    // of the program, which carries it in its .debug_gdb_scripts; under `layout` when given.
    RunResult gdb(const std::vector<std::string>& layout, const std::vector<std::string>& commands,
                  const std::vector<std::string>& program) {
        const std::string folder = program[0].substr(0, program[0].rfind('/'));
        std::vector<std::string> argv = layout;
        argv.insert(argv.end(),
                    {"gdb", "-batch", "-nx", "-iex", "set auto-load safe-path " + folder});
        for (const std::string& command : commands) argv.insert(argv.end(), {"-ex", command});
        argv.push_back("--args");
        argv.insert(argv.end(), program.begin(), program.end());
        return run_program(argv, RunOptions{dir.path(), {}, false, ""});
    }

    // What twice(3) gives when the same sources run natively.
    std::string native_twice() {
        write_source(dir.path(), "main.c",
                     "#include <stdio.h>\nint twice(int);\n"
                     "int main(void) { printf(\"%d\\n\", twice(3)); return 0; }\n");
        RunResult built = run_program({"gcc", "-m32", "-O0", "-o", dir.file("native"),
                                       dir.file("a.c"), dir.file("b.c"), dir.file("main.c")});
        EXPECT_EQ(built.status, 0) << built.err;
        return run_program({dir.file("native")}).out;
    }

    TempDir dir;
};

TEST_F(Debugging, BreakpointsByNameAndLineResolveWhenTheModuleIsMappedAtEitherAddress) {
    const std::string expected = native_twice();
    ASSERT_EQ(expected, "8\n");
    // Without randomisation, the default layout and the legacy one map the module at two
    // different addresses.
    const bool layouts = on_path("setarch") && run_program({"setarch", "-R", "true"}).status == 0;
    std::vector<std::string> stops;
    for (const std::vector<std::string>& layout :
         {std::vector<std::string>{"setarch", "-R"}, {"setarch", "-R", "-L"}}) {
        SCOPED_TRACE(layout.back());
        RunResult r = gdb(layouts ? layout : std::vector<std::string>{},
                          {"break twice", "break b.c:4", "run", "bt", "info locals", "p/x $pc",
                           "continue", "print next", "finish", "continue"},
                          {plkrun_binary(), "m.plk", "_twice:3"});
        EXPECT_EQ(r.status, 0) << r.err;
        // gdb writes some of its lines to standard error in batch mode.
        const std::string out = r.out + r.err;
        EXPECT_NE(out.find("twice (x=3) at a.c:3"), std::string::npos) << out;
        // The backtrace goes through plk_call into the runner's main.
        const std::string trace = between(out, "#0  twice (x=3) at a.c:3", "doubled =");
        EXPECT_NE(trace.find("plk_call"), std::string::npos) << out;
        EXPECT_NE(trace.find(" main ("), std::string::npos) << out;
        EXPECT_NE(out.find("doubled = "), std::string::npos) << out;
        // The pending breakpoint by file and line, in the module's second object.
        EXPECT_NE(out.find("helper (v=3) at b.c:4"), std::string::npos) << out;
        EXPECT_NE(out.find("$2 = 4\n"), std::string::npos) << out;
        // finish goes back into the first object's twice, with helper's value.
        EXPECT_NE(between(out, "$2 = 4\n", "Value returned").find("twice (x=3) at a.c:3"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("Value returned is $3 = 4"), std::string::npos) << out;
        // The module's own result, as the native build computes it.
        EXPECT_NE(r.out.find("\n" + expected + "[Inferior 1"), std::string::npos) << out;
        stops.push_back(between(out, "$1 = ", "\n"));
    }
    if (layouts) {
        EXPECT_NE(stops[0], "");
        EXPECT_NE(stops[0], stops[1]);
    }
}

TEST_F(Debugging, EachCopyOfAModuleHasItsSymbolsUntilItIsUnloaded) {
    // loader_probe loads two copies, calls the second's twice, unloads it, then calls the
    // first's: the breakpoint has a location in each copy, then only in the first.
    RunResult r = gdb({},
                      {"break twice", "run", "info breakpoints", "set $second = $pc", "continue",
                       "info breakpoints", "info symbol $second", "continue"},
                      {loader_probe_binary(), "--twice", "--keep-first", "m.plk", "_twice:3"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string& out = r.out;
    const size_t second_stop = out.find("first copy\n");
    ASSERT_NE(second_stop, std::string::npos) << out;
    const std::string before = out.substr(0, second_stop);
    const std::string after = out.substr(second_stop);
    EXPECT_NE(before.find("twice (x=3) at a.c:3"), std::string::npos) << out;
    EXPECT_NE(before.find("<MULTIPLE>"), std::string::npos) << out;
    EXPECT_NE(before.find("1.2 "), std::string::npos) << out;
    // After the second copy is gone: one location, and no symbol where that copy stopped.
    EXPECT_NE(after.find("twice (x=3) at a.c:3"), std::string::npos) << out;
    EXPECT_EQ(after.find("<MULTIPLE>"), std::string::npos) << out;
    EXPECT_NE(after.find("No symbol matches $second."), std::string::npos) << out;
    // Both copies compute what the native build does.
    const std::string expected = native_twice();
    EXPECT_NE(out.find("\n" + expected + "first copy\n"), std::string::npos) << out;
    EXPECT_NE(after.find("\n" + expected + "[Inferior 1"), std::string::npos) << out;
}

TEST_F(Debugging, CrashReportNamesTheFunctionAndLineWhenTheCompanionIsThere) {
    RunResult r = run_plkrun({dir.file("m.plk"), "_crash:0"});
    EXPECT_EQ(r.status, 128 + 11) << r.err;
    // The static function that faults, then its caller, both by their source lines.
    EXPECT_NE(r.err.find("SIGSEGV in `_crash' at offset 0x"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": load at a.c:8, called from crash at a.c:10\n"), std::string::npos)
        << r.err;

    // Without a companion the report is the offset alone.
    ASSERT_EQ(std::remove(dir.file("m.plk.debug").c_str()), 0);
    r = run_plkrun({dir.file("m.plk"), "_crash:0"});
    EXPECT_EQ(r.status, 128 + 11) << r.err;
    const std::string report = between(r.err, "at offset 0x", "\n");
    EXPECT_NE(report, "");
    EXPECT_EQ(report.find(':'), std::string::npos) << r.err;
}

// The callers above the fault are found through the module's frame table, with and without
// frame pointers.
TEST_F(Debugging, CrashReportFollowsTheFrameTableToTheCallers) {
    write_source(dir.path(), "chain.c", read_text(toolchain_data("debugged/chain.c")));
    for (const std::vector<std::string>& flags :
         {std::vector<std::string>{"-O0"}, {"-O2", "-fomit-frame-pointer"}}) {
        SCOPED_TRACE(flags.back());
        std::vector<std::string> argv{cross_tool("gcc"), "-g", "-c", "chain.c"};
        argv.insert(argv.end(), flags.begin(), flags.end());
        RunResult compiled = run_program(argv, RunOptions{dir.path(), {}, false, ""});
        ASSERT_EQ(compiled.status, 0) << compiled.err;
        RunResult built = run_tool_with_toolchain(dir.path(), {"-g", "-o", "chain.plk", "chain.o"});
        ASSERT_EQ(built.status, 0) << built.err;
        RunResult r = run_plkrun({dir.file("chain.plk"), "_crash:0"});
        EXPECT_EQ(r.status, 128 + 11) << r.err;
        // At -O2 the fault may be inlined into middle; either way crash called it.
        EXPECT_NE(r.err.find("middle at chain.c:8, "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(" from crash at chain.c:12\n"), std::string::npos) << r.err;
    }
}

// A C++ module that carries its own C++ library and throws inside it: gdb stops in its static
// function at both calls, and the module computes what the native build does.
TEST_F(Debugging, CxxModuleWithItsOwnCxxLibrary) {
    write_source(dir.path(), "guarded.cpp", read_text(toolchain_data("debugged/guarded.cpp")));
    RunResult compiled = run_program({cross_tool("g++"), "-g", "-O0", "-c", "guarded.cpp"},
                                     RunOptions{dir.path(), {}, false, ""});
    ASSERT_EQ(compiled.status, 0) << compiled.err;
    std::vector<std::string> args{"-g", "-U", "-E", "_guarded", "-o", "g.plk", "guarded.o"};
    for (const std::string& library : cxx_module_libraries("g++"))
        args.push_back(library);
    RunResult built = run_tool_with_toolchain(dir.path(), args);
    ASSERT_EQ(built.status, 0) << built.err;

    write_source(dir.path(), "main.cpp",
                 "#include <cstdio>\nextern \"C\" int guarded(int);\n"
                 "int main() { std::printf(\"%d\\n%d\\n\", guarded(5), guarded(-3)); }\n");
    RunResult native = run_program({"g++", "-m32", "-O0", "-o", dir.file("native"),
                                    dir.file("guarded.cpp"), dir.file("main.cpp")});
    ASSERT_EQ(native.status, 0) << native.err;
    const std::string expected = run_program({dir.file("native")}).out;
    ASSERT_EQ(expected, "10\n-11\n");

    RunResult r = gdb({}, {"break checked", "run", "bt", "continue", "print v", "continue"},
                      {plkrun_binary(), "g.plk", "_guarded:5", "_guarded:-3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("checked (v=5) at guarded.cpp:5"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("in guarded (v=5) at guarded.cpp:11"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("checked (v=-3) at guarded.cpp:5"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("$1 = -3\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n10\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n-11\n[Inferior 1"), std::string::npos) << r.out;
}

}  // namespace
