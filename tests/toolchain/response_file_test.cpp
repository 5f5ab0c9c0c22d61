// A module of 20,000 objects named in a response file, built with the real linker: more names
// than a shell would pass, and every one of them reaches the module.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "testlib/coff_builder.hpp"
#include "testlib/toolchain.hpp"

using namespace plk::test;
namespace fs = std::filesystem;

TEST(ResponseFile, BuildsAModuleOfTwentyThousandObjects) {
    PLK_REQUIRE_TOOLCHAIN();
    constexpr int count = 20000;
    TempDir dir;
    fs::create_directory(dir.file("objects"));
    std::ofstream list(dir.file("objects.rsp"));
    list << "-o big.plk -E _f\n";
    for (int i = 0; i < count; ++i) {
        // _f<i>: movl $i, %eax; ret
        CoffBuilder object = single_section(
            {0xB8, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 0, 0, 0xC3});
        object.add_symbol({.name = "_f" + std::to_string(i)});
        std::string name = "objects/o" + std::to_string(i) + ".o";
        ASSERT_TRUE(write_file(dir.file(name), object.build()));
        list << name << (i % 8 == 7 ? '\n' : ' ');
    }
    list << "-X '_f1 '\n";  // a quoted word: the blank belongs to the prefix, which matches nothing
    list.close();

    RunResult r = run_tool_with_toolchain(dir.path(), {"@objects.rsp"});
    ASSERT_EQ(r.status, 0) << r.err;
    ParsedModule module = parse_extended_module(read_file(dir.file("big.plk")));
    ASSERT_EQ(module.exports.size(), static_cast<size_t>(count));
    std::set<std::string> names;
    for (const ParsedExport& e : module.exports) {
        names.insert(e.name);
        // Each function returns its own number: its bytes came from its own object.
        ASSERT_LE(e.offset + 6, module.image.size());
        int number = std::stoi(e.name.substr(2));
        EXPECT_EQ(module.image[e.offset], 0xB8) << e.name;
        EXPECT_EQ(module.image[e.offset + 1], static_cast<uint8_t>(number)) << e.name;
        EXPECT_EQ(module.image[e.offset + 2], static_cast<uint8_t>(number >> 8)) << e.name;
    }
    EXPECT_EQ(names.size(), static_cast<size_t>(count));
    EXPECT_EQ(names.count("_f19999"), 1u);
}
