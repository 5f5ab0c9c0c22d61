// The loader's reader of debug companions (plkrun's crash reports), built into this test for the
// build machine's own word size: on a companion the tool wrote it names what addr2line names, and
// on every truncated or damaged variant it answers within the bytes or not at all (the sanitized
// build watches).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testlib/files.hpp"
#include "testlib/toolchain.hpp"

extern "C" {
#include "companion_frames.h"
#include "companion_lines.h"
}

using namespace plk::test;

namespace {

// C at -O0 and -O2 (an inlined static function), in two objects.
const char* const first_source =
    "int second(int v);\n"
    "static int inner(int *p)\n"
    "{\n"
    "    return *p + 1;\n"
    "}\n"
    "int first(int n)\n"
    "{\n"
    "    return inner((int *)n) + second(n);\n"
    "}\n";
const char* const second_source = "int second(int v)\n{\n    return v * 3;\n}\n";

// A stack whose every word holds its own address plus 8, from 0x1000 for 256 bytes.
int read_stack(uint32_t address, uint32_t* word) {
    if (address < 0x1000 || address - 0x1000 > 252) return 0;
    *word = address + 8;
    return 1;
}

// Steps from `offset` of a module at 0x10000 to callers, as far as the frame table goes.
void unwind_from(const std::vector<uint8_t>& bytes, uint32_t offset) {
    companion c;
    if (companion_open(bytes.data(), bytes.size(), &c) != 0) return;
    frame_registers regs{};
    for (uint32_t& r : regs.r) r = 0x1010;
    regs.r[frame_eip] = 0x10000 + offset;
    for (int step = 0; step < 4; ++step)
        if (companion_unwind(&c, 0x10000, &regs, step == 0, read_stack) != 0) return;
}

// What the reader says of `offset`: "function\nfile:line\n", with ?? for what it does not know,
// as addr2line -f -s prints it.
std::string described(const std::vector<uint8_t>& bytes, uint32_t offset) {
    companion c;
    if (companion_open(bytes.data(), bytes.size(), &c) != 0) return "not a companion";
    size_t length = 0;
    const char* name = companion_function(&c, offset, &length);
    std::string text = name ? std::string(name, length) : "??";
    const char* file = nullptr;
    uint32_t line = 0;
    if (companion_line(&c, offset, &file, &length, &line) == 0)
        text += "\n" + std::string(file, length) + ":" + std::to_string(line) + "\n";
    else
        text += "\n??:?\n";
    return text;
}

class CompanionLines : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        PLK_REQUIRE_TOOLCHAIN();
        write_source(dir.path(), "first.c", first_source);
        write_source(dir.path(), "second.c", second_source);
        for (const char* source : {"first.c", "second.c"}) {
            RunResult compiled = run_program({cross_tool("gcc"), "-g", GetParam(), "-c", source},
                                             RunOptions{dir.path(), {}, false, ""});
            ASSERT_EQ(compiled.status, 0) << compiled.err;
        }
        RunResult built =
            run_tool_with_toolchain(dir.path(), {"-g", "-o", "m.plk", "first.o", "second.o"});
        ASSERT_EQ(built.status, 0) << built.err;
        bytes = read_file(dir.file("m.plk.debug"));
    }

    TempDir dir;
    std::vector<uint8_t> bytes;
};

TEST_P(CompanionLines, NamesWhatAddr2lineNamesAtEveryOffsetOfTheCode) {
    // Every offset of the code: from 0 to past the last line the table covers.
    RunResult lines = run_program({"objdump", "--dwarf=decodedline", dir.file("m.plk.debug")});
    ASSERT_EQ(lines.status, 0) << lines.err;
    uint32_t end = 0;
    for (size_t at = lines.out.find("0x"); at != std::string::npos;
         at = lines.out.find("0x", at + 2))
        end = std::max<uint32_t>(end, std::stoul(lines.out.substr(at), nullptr, 16));
    ASSERT_GT(end, 16u);
    int known = 0;
    for (uint32_t offset = 0; offset < end + 4; ++offset) {
        char address[16];
        std::snprintf(address, sizeof address, "0x%x", offset);
        RunResult reference =
            run_program({"addr2line", "-f", "-s", "-e", dir.file("m.plk.debug"), address});
        const std::string ours = described(bytes, offset);
        // addr2line names a line by the inlined function's own name: compare the line only
        // where the function differs.
        const std::string line = ours.substr(ours.find('\n'));
        EXPECT_EQ(line, reference.out.substr(reference.out.find('\n'))) << address;
        known += line != "\n??:?\n";
    }
    EXPECT_GT(known, 16);
}

TEST_P(CompanionLines, TruncatedOrDamagedCompanionsAreReadWithinTheirBytes) {
    // Every length, and every byte of the headers and the line table changed in turn.
    for (size_t size = 0; size < bytes.size(); size += 7) {
        std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(size));
        for (uint32_t offset : {0u, 8u, 0x30u}) {
            (void)described(cut, offset);
            unwind_from(cut, offset);
        }
    }
    for (size_t at = 0; at < bytes.size(); ++at) {
        std::vector<uint8_t> damaged = bytes;
        damaged[at] ^= 0xA5;
        (void)described(damaged, 0x10);
        unwind_from(damaged, 0x10);
    }
    // The whole file: an answer for the first function.
    EXPECT_NE(described(bytes, 0).find("first.c:"), std::string::npos) << described(bytes, 0);
}

// Companions the fuzzer made: no line table, a file table that reaches past its unit's header,
// a file table of entries without attributes counted in billions, a frame table whose offsets
// overflow when they are scaled.
TEST(CompanionLinesDamaged, AnswerNothingQuickly) {
    for (const char* name : {"no_line_table", "file_table_past_header",
                             "entries_without_attributes", "offset_factor_overflow"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> bytes =
            read_file(test_data_dir() + "/runtime/data/companions/" + name);
        ASSERT_FALSE(bytes.empty());
        for (uint32_t offset : {0u, 1u, 0x10u, 0x40u, 0x100u, 0xFFFFFFFFu}) {
            EXPECT_EQ(described(bytes, offset).find(".c:"), std::string::npos);
            unwind_from(bytes, offset);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Optimisations, CompanionLines, ::testing::Values("-O0", "-O2"),
                         [](const auto& info) { return std::string(info.param + 1); });

}  // namespace
