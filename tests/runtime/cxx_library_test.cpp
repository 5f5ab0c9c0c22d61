// C++ modules that carry the chain's C++ library (libstdc++, libsupc++, libgcc_eh, libgcc),
// for each thread-model variant of the chain's compiler installed: strings, streams beside the C
// library's output, containers, exceptions with destructors caught in another object, virtual
// functions across objects, wide strings and file names, assertions, a static object, a private
// heap with guard pages, two host threads in one module, and thousands of loads in one host. Every
// result is the same sources' result built natively with the host's compiler (g++ -m32), the module
// loaded at two addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "runtime/runtime_programs.hpp"
#include "testlib/toolchain.hpp"

using namespace plk::test;

namespace {

const std::vector<std::string> sources = {
    "strings.cpp", "streams.cpp", "raise.cpp", "catch.cpp",      "shapes.cpp",  "shapes_use.cpp",
    "statics.cpp", "checks.cpp",  "wide.cpp",  "contention.cpp", "guarded.cpp",
};

std::string source_path(const std::string& name) {
    return test_data_dir() + "/runtime/cxx_library/" + name;
}

// Each entry with its arguments, as the hosts take them.
const std::vector<std::string> calls = {
    "_string_find",           "_string_concat:7",     "_map_words",
    "_vector_strings:5",      "_stream_format:10",    "_catch_runtime_error:3",
    "_catch_runtime_error:0", "_catch_tracked:4",     "_virtual_areas:3",
    "_static_length",         "_checked_increment:3", "_wide_string",
    "_guarded_blocks:3",      "_wide_file_name",      "_contend:50",
    "_shared_total",
};

const std::string constructed = "static object constructed\n";
const std::string destroyed = "static object destroyed\n";

class CxxLibrary : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        PLK_REQUIRE_TOOLCHAIN();
        if (!on_path("g++")) GTEST_SKIP() << "no native g++ to compare with";
    }

    // The module of the sources in `order` (first to last, or reversed) and the C++ library of
    // the variant's compiler.
    std::string module(bool reversed = false) {
        const std::string name = reversed ? "reversed.plk" : "m.plk";
        std::vector<std::string> args{"-U", "-o", name};
        std::vector<std::string> objects;
        for (const std::string& s : sources)
            objects.push_back(compile_source(dir_.path(), source_path(s), {"-O1"}, GetParam()));
        if (reversed) std::reverse(objects.begin(), objects.end());
        args.insert(args.end(), objects.begin(), objects.end());
        for (const std::string& library : cxx_module_libraries(GetParam())) args.push_back(library);
        RunResult r = run_tool_with_toolchain(dir_.path(), args);
        EXPECT_EQ(r.status, 0) << r.err;
        return dir_.file(name);
    }

    // The same sources and the runner, built natively.
    std::string native() {
        const std::string program = dir_.file("native");
        std::vector<std::string> args{"g++", "-m32", "-O1", "-pthread", "-rdynamic", "-o", program};
        for (const std::string& s : sources) args.push_back(source_path(s));
        args.push_back(source_path("native_runner.cpp"));
        args.push_back("-ldl");
        RunResult r = run_program(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return program;
    }

    // Every run in the test's folder, where a call may make files.
    RunOptions here() const {
        RunOptions options;
        options.cwd = dir_.path();
        return options;
    }

    RunResult run_native(const std::string& program, const std::vector<std::string>& args) const {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, here());
    }

    TempDir dir_;
};

TEST_P(CxxLibrary, SameResultsAsTheNativeBuild) {
    const std::string program = native();
    const RunResult expected = run_native(program, calls);
    ASSERT_EQ(expected.status, 0) << expected.err;
    ASSERT_TRUE(expected.out.starts_with(constructed) && expected.out.ends_with(destroyed))
        << expected.out;
    const std::string results = expected.out.substr(
        constructed.size(), expected.out.size() - constructed.size() - destroyed.size());
    for (bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "objects reversed" : "objects in order");
        const std::string plk = module(reversed);
        // One load through plkrun: standard output and standard error as natively.
        std::vector<std::string> args{plk};
        args.insert(args.end(), calls.begin(), calls.end());
        RunResult once = run_plkrun(args, here());
        EXPECT_EQ(once.status, 0) << once.err;
        EXPECT_EQ(once.out, expected.out);
        EXPECT_EQ(once.err, expected.err);
        // Two copies, the first inaccessible while the second runs: both constructed first,
        // each destroyed at its unload.
        args.insert(args.begin(), "--twice");
        RunResult twice = run_probe(args, here());
        EXPECT_EQ(twice.status, 0) << twice.err;
        EXPECT_EQ(twice.out, constructed + constructed + "copies: apart\n" + results + destroyed +
                                 "first copy\n" + results + destroyed);
    }
    const std::string plk = dir_.file("m.plk");

    // Two host threads in one module at once: its locks contended, both threads' exceptions
    // caught.
    const std::vector<std::string> parallel = {"_contend:20000", "_shared_total"};
    std::vector<std::string> args{"--parallel"};
    args.insert(args.end(), parallel.begin(), parallel.end());
    const RunResult both = run_native(program, args);
    EXPECT_EQ(both.out, constructed + "20000 20000\n40000 40000\n" + destroyed);
    args.insert(args.begin() + 1, plk);
    RunResult r = run_probe(args, here());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, both.out);

    // A failed assertion ends the process with SIGABRT and names the expression, file and line.
    const RunResult failed = run_native(program, {"_checked_increment:0"});
    const RunResult module_failed = run_plkrun({plk, "_checked_increment:0"}, here());
    for (const RunResult* run : {&failed, &module_failed}) {
        EXPECT_TRUE(run->signaled);
        EXPECT_EQ(run->status, 128 + SIGABRT);
        EXPECT_NE(run->err.find("checks.cpp:6: "), std::string::npos) << run->err;
        EXPECT_NE(run->err.find("Assertion `n > 0 && \"n must be positive\"' failed.\n"),
                  std::string::npos)
            << run->err;
    }
}

// Loaded, called and unloaded 2,000 times in one host: what each load takes from the host (its
// TLS keys, handles, locks) goes back at its unload.
TEST_P(CxxLibrary, TwoThousandLoadsInOneHost) {
    const std::vector<std::string> work = {"_string_find", "_contend:3", "_wide_string",
                                           "_guarded_blocks:2"};
    const RunResult expected = run_native(native(), work);
    ASSERT_EQ(expected.status, 0) << expected.err;
    std::vector<std::string> args{"--cycles", "2000", module()};
    args.insert(args.end(), work.begin(), work.end());
    RunResult r = run_probe(args, here());
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 500);
    std::string all;
    for (int i = 0; i < 2000; ++i) all += expected.out;
    EXPECT_TRUE(r.out == all) << r.out.size() << " bytes, not " << all.size();
}

INSTANTIATE_TEST_SUITE_P(ThreadModels, CxxLibrary, ::testing::ValuesIn(cxx_compilers()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             const std::string& c = info.param;
                             return c == "g++" ? std::string("default") : c.substr(4);
                         });

}  // namespace
