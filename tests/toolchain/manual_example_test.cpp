// The manual's examples, taken from the rendered page and run as written with the i686 chain set
// up by its environment file.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "testlib/toolchain.hpp"

using namespace plk::test;
namespace fs = std::filesystem;

namespace {

// The lines of the rendered page from the one that starts with `first` (after its indentation)
// to the next empty line.
std::string example_from(const std::string& page, const std::string& first) {
    RunResult text = run_program(
        {"groff", "-man", "-Tascii", "-P-cbou", "-rLL=250n", source_dir() + "/docs/" + page});
    std::istringstream lines(text.out);
    std::string example;
    for (std::string line; std::getline(lines, line);) {
        size_t start = line.find_first_not_of(' ');
        if (example.empty() &&
            (start == std::string::npos || line.compare(start, first.size(), first) != 0))
            continue;
        if (start == std::string::npos) break;
        example += line + "\n";
    }
    return example;
}

}  // namespace

TEST(ManualExample, LegacyModuleBuildsWithTheDocumentedChain) {
    PLK_REQUIRE_TOOLCHAIN();
    if (!on_path("groff")) GTEST_SKIP() << "groff not installed";
    TempDir dir;
    write_source(dir.path(), "driver.c",
                 "long long driver_entry(long long a, long long b) { return a / b + a % b; }\n");
    const std::string example = example_from("ruz3iva.1", "i686-w64-mingw32-gcc -O2 -c driver.c");
    ASSERT_NE(example.find("ruz3iva -1 driver.plk"), std::string::npos) << example;

    RunOptions options;
    options.cwd = dir.path();
    options.env["PATH"] = fs::path(tool_binary()).parent_path().string() + ":" + getenv("PATH");
    RunResult ran = run_program(
        {"bash", "-ec", ". \"$0\"\n" + example, source_dir() + "/cmake/i686-w64-mingw32.env"},
        options);
    ASSERT_EQ(ran.status, 0) << example << ran.out << ran.err;
    // A legacy module: no unresolved symbol, the helper routines linked in.
    RunResult dump = run_program({dump_binary(), "--json", dir.file("driver.plk")});
    EXPECT_EQ(dump.status, 0) << dump.err;
    EXPECT_NE(dump.out.find("\"legacy\""), std::string::npos) << dump.out;
}
