// plkrun's command line: arguments, statuses and messages.
#include <gtest/gtest.h>

#include "runtime/runtime_programs.hpp"
#include "runtime/test_module.hpp"

using namespace plk::test;

namespace {

// _sum(a, b, c) = a + b + c; _none() = -1.
LoadableModule sum_module() {
    LoadableModule m;
    ModuleCode& c = m.code;
    // A label records the image's current size, so it must come before its own bytes: `_sum` is
    // exported at offset 0 and `_none`, after 13 bytes, at offset 13.
    c.label("_sum");
    c.bytes({0x8B, 0x44, 0x24, 0x04, 0x03, 0x44, 0x24, 0x08, 0x03, 0x44, 0x24, 0x0C, 0xC3});
    c.label("_none");
    c.bytes({0xB8, 0xFF, 0xFF, 0xFF, 0xFF, 0xC3});
    return m;
}

TEST(Plkrun, ArgumentsResultsStatusesAndMessages) {
    TempDir dir;
    const std::string module = dir.file("sum.plk");
    write_bytes(module, module_file_bytes(sum_module()));
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out, err;  // err: a part of standard error
    } cases[] = {
        {{module, "_sum:1:2:3", "sum:0x10:-1:0", "_none", "_sum:4294967295:1:0"},
         0,
         "6\n15\n-1\n0\n",
         ""},
        {{module}, 0, "", ""},
        {{"--", module, "_none"}, 0, "-1\n", ""},
        {{}, 2, "", "plkrun: no PLK module name given (-h for help)\n"},
        {{module, "_sum:1:x"}, 2, "", "plkrun: `_sum:1:x': `x' is not a 32-bit integer"},
        {{module, "_sum:4294967296"}, 2, "", "`4294967296' is not a 32-bit integer"},
        {{module, ":1"}, 2, "", "plkrun: `:1' names no symbol"},
        {{module, "_none", "_other"}, 1, "", "plkrun: " + module + ": no export `_other'"},
        {{dir.file("absent.plk")},
         1,
         "",
         "plkrun: " + dir.file("absent.plk") + ": No such file or directory\n"},
        {{"-x", module}, 2, "", "plkrun: unknown option `-x'"},
        {{"-l", "libno-such-library.so.1", module},
         1,
         "",
         "plkrun: cannot load library `libno-such-library.so.1'"},
        {{"-l"}, 2, "", "plkrun: option `-l' requires an argument (-h for help)\n"},
    };
    for (const auto& c : cases) {
        RunResult r = run_plkrun(c.args);
        std::string what = testing::PrintToString(c.args);
        EXPECT_EQ(r.status, c.status) << what << r.err;
        EXPECT_EQ(r.out, c.out) << what;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << what << r.err;
        if (c.status == 0) {
            EXPECT_EQ(r.err, "") << what;
        }
    }
    RunResult help = run_plkrun({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("not the target system's loader"), std::string::npos);
    // The version as the tool prints its own, notice and all.
    RunResult version = run_plkrun({"--version"});
    EXPECT_EQ(version.status, 0);
    std::string tool = run_tool_binary({"--version"}).out;
    EXPECT_EQ(version.out, "plkrun" + tool.substr(tool.find(' '))) << version.out;
    EXPECT_EQ(version.err, "");
}

TEST(Plkrun, LibrariesGivenWithDashLProvideSymbols) {
    // _team() = omp_get_team_size(0), 1: the OpenMP run time is no library plkrun (or a
    // sanitizer's run time) is linked with.
    LoadableModule m;
    m.code.label("_team");
    m.code.bytes({0x6A, 0x00});  // push 0
    m.code.call("_omp_get_team_size");
    // Takes the pushed 4-byte argument off the stack before returning; the result stays in eax.
    m.code.bytes({0x83, 0xC4, 0x04, 0xC3});
    TempDir dir;
    write_bytes(dir.file("team.plk"), module_file_bytes(m));
    // Outside a parallel region the team at level 0 has one thread, hence the 1.
    RunResult r = run_plkrun({"-l", "libgomp.so.1", dir.file("team.plk"), "_team"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1\n");
    // The same module without -l has to fail, which shows that the symbol came from the library
    // and not from plkrun itself.
    r = run_plkrun({dir.file("team.plk"), "_team"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("unresolved symbol `_omp_get_team_size'"), std::string::npos) << r.err;
}

TEST(Plkrun, ManualPageRendersCleanlyAndCoversTheCommand) {
    if (!on_path("groff")) GTEST_SKIP() << "groff not installed";
    const std::string page = source_dir() + "/docs/plkrun.1";
    RunResult lint = run_program({"groff", "-man", "-Tutf8", "-ww", "-z", page});
    EXPECT_EQ(lint.status, 0);
    EXPECT_EQ(lint.err, "");
    RunResult text = run_program({"groff", "-man", "-Tascii", "-P-cbou", "-rLL=250n", page});
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("ruz3iva " PLK_VERSION), std::string::npos);  // the footer
    for (const char* part :
         {"-h, --help", "PLK_MODULE_PATH",
          "not a replacement for the target "
          "system's own loader",
          "127", "plk_register_symbols", "plk_base", "PLK_DEBUG",
          "has no safe binding on this host", "___acrt_iob_func", "DIAGNOSTICS", "-lgomp",
          "must carry its own C++ library"})
        EXPECT_NE(text.out.find(part), std::string::npos) << part;
}

}  // namespace
