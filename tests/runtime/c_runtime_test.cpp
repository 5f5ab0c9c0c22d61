// The i686 chain's C run time on the build machine: a C program using the C library's common
// parts, built by the chain into a module and run by plkrun with no table of its own, prints
// exactly what the same source built natively with gcc -m32 prints, at two load addresses.
#include <gtest/gtest.h>

#include <regex>

#include "runtime/runtime_programs.hpp"
#include "testlib/toolchain.hpp"

using namespace plk::test;

namespace {

const char native_main[] =
    "#include <stdio.h>\n"
    "int c_library_run(int);\n"
    "int main(void) { printf(\"%d\\n\", c_library_run(7)); return 0; }\n";

// Standard error without the lines of -v, and the load address those lines give.
struct SplitErr {
    std::string program_err, load_address;
};

SplitErr split_err(const std::string& err) {
    SplitErr s;
    std::smatch match;
    const std::regex loaded("loaded at (0x[0-9a-f]+)");
    size_t begin = 0;
    while (begin < err.size()) {
        size_t end = err.find('\n', begin);
        end = end == std::string::npos ? err.size() : end + 1;
        std::string line = err.substr(begin, end - begin);
        if (line.rfind("plkrun: ", 0) != 0)
            s.program_err += line;
        else if (std::regex_search(line, match, loaded))
            s.load_address = match[1];
        begin = end;
    }
    return s;
}

TEST(CRuntime, ModuleOfTheChainPrintsWhatTheNativeBuildPrints) {
    PLK_REQUIRE_TOOLCHAIN();
    TempDir dir;
    const std::string source = test_data_dir() + "/runtime/data/c_library.c";
    RunOptions options;
    options.cwd = dir.path();
    // Local time in a zone with summer time that needs no zone files; the same input.
    options.env["TZ"] = "CET-1CEST,M3.5.0,M10.5.0/3";
    options.env["PLK_DEBUG"] = std::nullopt;
    options.input = "a line of input\n42\n";

    write_source(dir.path(), "main.c", native_main);
    RunResult native = run_program(
        {"gcc", "-m32", "-O2", "-o", dir.file("native"), source, dir.file("main.c"), "-lm"},
        options);
    ASSERT_EQ(native.status, 0) << native.err;
    RunResult expected = run_program({dir.file("native")}, options);
    ASSERT_EQ(expected.status, 0) << expected.err;
    ASSERT_NE(expected.out.find("== streams"), std::string::npos);

    // Whether address-space layouts can be chosen: without randomisation, the default layout
    // and the legacy one put the module at two different addresses.
    const bool layouts = on_path("setarch") && run_program({"setarch", "-R", "true"}).status == 0;
    for (const char* optimisation : {"-O0", "-O2"}) {
        SCOPED_TRACE(optimisation);
        std::string object = compile_source(dir.path(), source, {optimisation, "-Wall"});
        RunResult built =
            run_tool_with_toolchain(dir.path(), {"-U", "-o", "c_library.plk", object});
        ASSERT_EQ(built.status, 0) << built.err;
        std::vector<std::string> addresses;
        for (const std::vector<std::string>& layout :
             {std::vector<std::string>{"setarch", "-R"}, {"setarch", "-R", "-L"}}) {
            std::vector<std::string> argv = layouts ? layout : std::vector<std::string>{};
            argv.insert(argv.end(),
                        {plkrun_binary(), "-v", dir.file("c_library.plk"), "_c_library_run:7"});
            RunResult r = run_program(argv, options);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, expected.out);
            SplitErr err = split_err(r.err);
            EXPECT_EQ(err.program_err, expected.err);
            EXPECT_NE(err.load_address, "") << r.err;
            addresses.push_back(err.load_address);
            // No table of the user's: every symbol is the loader's or the host's.
            EXPECT_EQ(r.err.find("table"), std::string::npos) << r.err;
        }
        if (layouts) {
            EXPECT_NE(addresses[0], addresses[1]);
        }
    }
}

}  // namespace
