// The frame check of the input objects named on the linker command.
#include <gtest/gtest.h>
#include <unistd.h>

#include "startup/startup_choice.hpp"
#include "testlib/coff_builder.hpp"
#include "testlib/le_bytes.hpp"
#include "testlib/process.hpp"
#include "testlib/run_exit.hpp"

namespace {

using plk::test::CoffBuilder;
using plk::test::CoffSection;
using plk::test::CoffSymbol;

// The first 12 bytes of an .eh_frame section: length, CIE identifier, version, augmentation.
std::vector<uint8_t> frame_start(uint32_t identifier, const std::string& augmentation,
                                 uint8_t version = 1) {
    std::vector<uint8_t> bytes = {0x14, 0, 0, 0};
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(uint8_t(identifier >> shift));
    bytes.push_back(version);
    for (char c : augmentation) bytes.push_back(static_cast<uint8_t>(c));
    bytes.resize(24, 0);  // terminator and the rest of the record
    return bytes;
}

CoffSection section(const std::string& name, std::vector<uint8_t> contents) {
    CoffSection s;
    s.name = name;
    s.contents = std::move(contents);
    return s;
}

// .text, then one .eh_frame section per entry; each gets a section symbol ".eh_frame" with an
// auxiliary entry, as the assembler writes it.
std::vector<uint8_t> object_with_frames(const std::vector<std::vector<uint8_t>>& frames) {
    CoffBuilder b;
    b.sections.push_back(section(".text", {0xC3}));
    b.add_symbol(CoffSymbol{".text", 0, 1, 3, 1});
    for (size_t k = 0; k < frames.size(); ++k) {
        b.sections.push_back(section(".eh_frame", frames[k]));
        b.add_symbol(CoffSymbol{".eh_frame", 0, static_cast<int16_t>(k + 2), 3, 1});
    }
    b.add_symbol(CoffSymbol{"_f", 0, 1, 2, 0});
    return b.build();
}

class FrameCheck : public plk::test::InTempDir {
  protected:
    void write(const std::string& name, const std::vector<uint8_t>& bytes) {
        ASSERT_TRUE(plk::test::write_file(dir_.file(name), bytes));
    }
    // The fixed front of the linker command, then `inputs`: 1 when the check passes, else 0.
    static int check(const std::vector<std::string>& inputs) {
        std::vector<std::string> words = {"ld",        "-X", "-S",  "-r", "-o",
                                          "plk_tmp.o", "-L", "lib", "-T", "plk.ld"};
        words.insert(words.end(), inputs.begin(), inputs.end());
        return plk::check_input_frames(words) == plk::FrameCheck::passes ? 1 : 0;
    }
};

TEST_F(FrameCheck, FrameTestOnOneObject) {
    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> frames;
        int outcome;
    } cases[] = {
        {"no .eh_frame symbol", {}, 1},
        {"zR augmentation", {frame_start(0, "zR")}, 1},
        {"version byte not examined", {frame_start(0, "zR", 3)}, 1},
        {"zPLR augmentation", {frame_start(0, "zPLR")}, 0},
        {"zRS is not zR", {frame_start(0, "zRS")}, 0},
        {"empty augmentation", {frame_start(0, "")}, 0},
        {"non-zero CIE identifier", {frame_start(0x10, "zPLR")}, 1},
        {"identifier byte 7 alone", {frame_start(0x01000000, "")}, 1},
        {"every frame passes", {frame_start(0, "zR"), frame_start(0x10, "")}, 1},
        {"a later frame fails", {frame_start(0, "zR"), frame_start(0, "zP")}, 0},
    };
    for (const Case& c : cases) {
        write("a.o", object_with_frames(c.frames));
        EXPECT_EQ(check({"a.o"}), c.outcome) << c.what;
    }
}

TEST_F(FrameCheck, UnavailableSectionPassesAndTheWalkGoesOn) {
    // .eh_frame symbols naming sections 9, 0 and -1 (no header to read) pass; the next one,
    // which names a real section with "zP", still fails the object.
    CoffBuilder b;
    b.sections.push_back(section(".eh_frame", frame_start(0, "zP")));
    for (int16_t scnum : {int16_t{9}, int16_t{0}, int16_t{-1}})
        b.add_symbol(CoffSymbol{".eh_frame", 0, scnum, 3, 0});
    write("a.o", b.build());
    EXPECT_EQ(check({"a.o"}), 1);
    b.add_symbol(CoffSymbol{".eh_frame", 0, 1, 3, 0});
    write("a.o", b.build());
    EXPECT_EQ(check({"a.o"}), 0);

    // Contents cut short by the end of the file: the 8 zero bytes there would fail the test if
    // the missing 4 were taken for zeros, so fewer than 12 bytes must count as unavailable.
    CoffBuilder short_frame;
    short_frame.sections.push_back(section(".eh_frame", frame_start(0, "zP")));
    short_frame.add_symbol(CoffSymbol{".eh_frame", 0, 1, 3, 0});
    std::vector<uint8_t> file = short_frame.build();
    file.resize(file.size() + 8, 0);
    plk::test::set_u32(file.data() + 20 + 20, static_cast<uint32_t>(file.size() - 8));
    write("short.o", file);
    EXPECT_EQ(check({"short.o"}), 1);
}

TEST_F(FrameCheck, LastInputObjectDecides) {
    write("first.o", object_with_frames({frame_start(0, "zPLR")}));
    write("second.o", object_with_frames({frame_start(0, "zR")}));
    EXPECT_EQ(check({"first.o", "second.o"}), 1);
    EXPECT_EQ(check({"second.o", "first.o"}), 0);
    EXPECT_EQ(check({"first.o", "lib.a", "second.o", "-lc"}), 1);
    EXPECT_EQ(check({}), 0) << "no input object at all";
}

TEST_F(FrameCheck, WhichEntriesAreExamined) {
    // None of these files exists: an examined entry ends the run because it cannot be opened.
    struct Case {
        const char* entry;
        bool examined;
    } cases[] = {
        {"a.o", true},          {"x.O", true},
        {"dir.new/y.o", true},  {"sub/PLK_TMP.O", false},
        {"myplk_tmp.o", false}, {"Plk_Tmp.o", false},
        {"lib.a", false},       {"c.obj", false},
        {"d.o.bak", false},     {"noextension", false},
        {"-Wl,-Map=m.o", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        auto exit = plk::test::run_exit([&] { check({c.entry}); });
        EXPECT_EQ(exit.has_value(), c.examined);
        if (exit && c.examined) {
            EXPECT_EQ(exit->status, -2);
            EXPECT_EQ(exit->message, std::string("ruz3iva: cannot open object file `") + c.entry +
                                         "' for reading\n");
        }
    }
}

TEST_F(FrameCheck, CorruptInputObject) {
    std::vector<uint8_t> bytes = object_with_frames({frame_start(0, "zR")});
    struct Case {
        const char* what;
        size_t keep;
    } cases[] = {
        {"shorter than a file header", 10},
        {"symbol table cut short", bytes.size() - 40},
        {"string table cut short", bytes.size() - 2},
    };
    for (const Case& c : cases) {
        write("a.o", std::vector<uint8_t>(bytes.begin(), bytes.begin() + c.keep));
        auto exit = plk::test::run_exit([&] { check({"a.o"}); });
        ASSERT_TRUE(exit) << c.what;
        EXPECT_EQ(exit->status, -2);
        EXPECT_EQ(exit->message, "ruz3iva: object file `a.o' is corrupt\n") << c.what;
    }
}

}  // namespace
