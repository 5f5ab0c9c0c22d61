// A module of 20,000 objects named in a response file, built with the real linker: more names
// than a shell would pass, and every one of them reaches the module.
#include <gtest/gtest.h>
#include <unistd.h>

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

// More words than the system lets a program be given (long names, so that the linker's memory
// stays modest), so they reach the linker through a response file of the run's own, which is
// gone afterwards. One object under many names (links to it; it defines no symbol, so its
// copies do not clash), beside one that defines _head.
TEST(ResponseFile, WordsBeyondTheArgumentLimitReachTheLinkerThroughAFile) {
    PLK_REQUIRE_TOOLCHAIN();
    const std::string padding(200, 'n');
    const long limit = ::sysconf(_SC_ARG_MAX);
    const int count = static_cast<int>((limit > 0 ? limit : 2097152) / 200) + 1000;
    TempDir dir;
    fs::create_directory(dir.file("o"));
    CoffBuilder head = single_section({0xC3, 0x90, 0x90, 0x90});
    head.add_symbol({.name = "_head"});
    ASSERT_TRUE(write_file(dir.file("head.o"), head.build()));
    ASSERT_TRUE(write_file(dir.file("o/0.o"), single_section({0x90, 0x90, 0x90, 0xC3}).build()));
    std::string list = "-o big.plk head.o o/0.o\n";
    for (int i = 1; i < count; ++i) {
        const std::string name = "o/" + padding + std::to_string(i) + ".o";
        ASSERT_EQ(::symlink("0.o", dir.file(name).c_str()), 0);
        list += name + '\n';
    }
    std::ofstream(dir.file("objects.rsp")) << list;

    RunResult r = run_tool_with_toolchain(dir.path(), {"@objects.rsp"});
    ASSERT_EQ(r.status, 0) << r.err;
    ParsedModule module = parse_extended_module(read_file(dir.file("big.plk")));
    ASSERT_EQ(module.exports.size(), 1u);
    EXPECT_EQ(module.exports[0].name, "_head");
    // Every object's four bytes are in the section.
    EXPECT_GE(module.section_size, 4u * (count + 1));
    EXPECT_FALSE(dir.exists("plk_tmp.rsp"));
    EXPECT_FALSE(dir.exists("plk_tmp.o"));
}
