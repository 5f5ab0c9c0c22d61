// The project's own build options as a packager uses them: without tests, only the programs and
// the libraries they install are built.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "testlib/process.hpp"

using namespace plk::test;

TEST(BuildOptions, WithoutTestsNothingOfTheTestsOrTheBenchmarkIsBuilt) {
    if (!on_path("cmake") || !on_path("ninja")) GTEST_SKIP() << "cmake or ninja not installed";
    TempDir dir;
    RunResult configure = run_program(
        {"cmake", "-S", source_dir(), "-B", dir.path(), "-G", "Ninja", "-DPLK_BUILD_TESTS=OFF"});
    ASSERT_EQ(configure.status, 0) << configure.out << configure.err;
    // Every file the default build reads, however indirectly.
    RunResult inputs = run_program({"ninja", "-C", dir.path(), "-t", "inputs", "all"});
    ASSERT_EQ(inputs.status, 0) << inputs.err;
    std::vector<std::string> sources;
    std::istringstream lines(inputs.out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(source_dir() + "/", 0) == 0)
            sources.push_back(line.substr(source_dir().size()));
    EXPECT_NE(std::find(sources.begin(), sources.end(), "/src/main.cpp"), sources.end());
    for (const std::string& source : sources)
        for (const char* folder : {"/tests/", "/bench/", "/fuzz/"})
            EXPECT_NE(source.rfind(folder, 0), 0u) << source;
}
