// Choosing the start-up and shutdown objects from the linker output, and the second link.
#include "startup/startup_choice.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "startup/startup_link.hpp"
#include "startup/startup_objects.hpp"
#include "support/cleanup_registry.hpp"
#include "testlib/coff_builder.hpp"
#include "testlib/le_bytes.hpp"
#include "testlib/process.hpp"
#include "testlib/run_exit.hpp"

namespace {

// The objects' numbers as the tables of cases give them, and the frame check's answer from 0/1.
int number(plk::StartupVariant v) {
    return static_cast<int>(v);
}
plk::FrameCheck frame_check(int passes) {
    return passes ? plk::FrameCheck::passes : plk::FrameCheck::fails;
}

using plk::test::CoffBuilder;
using plk::test::CoffSymbol;

struct Bound {
    std::string name;
    uint32_t value;
    int16_t scnum = 1;
};

// A one-section linker output whose symbol table holds `bounds` in order, between a section
// symbol with its auxiliary entry and a few ordinary symbols; its section flags say which linker
// wrote it.
plk::LinkerOutput linker_output(const std::vector<Bound>& bounds, uint32_t flags = 0x20,
                                std::vector<uint8_t> contents = std::vector<uint8_t>(64, 0)) {
    CoffBuilder b = plk::test::single_section(std::move(contents));
    b.sections[0].flags = flags;
    b.add_symbol(CoffSymbol{".text", 0, 1, 3, 1});
    b.add_symbol(CoffSymbol{"_main", 4});
    for (const Bound& bound : bounds)
        b.add_symbol(CoffSymbol{bound.name, bound.value, bound.scnum});
    b.add_symbol(CoffSymbol{"_printf", 0, 0});
    std::vector<uint8_t> bytes = b.build();
    const plk::FileHeader header = *plk::record_at<plk::FileHeader>(bytes, 0);
    return plk::linker_output(std::move(bytes), header);
}

const Bound begin_frame{"___EH_FRAME_BEGIN__", 0x20};
const Bound end_frame{"___EH_FRAME_END__", 0x30};
const Bound eh_frame{".eh_frame", 0x20};
const Bound first_ctor{"zorva_first_ctor", 0x10};
const Bound last_ctor{"zorva_last_ctor", 0x18};
const Bound first_dtor{"zorva_first_dtor", 0x18};
const Bound last_dtor{"zorva_last_dtor", 0x1C};

TEST(StartupChoice, Variants) {
    struct Case {
        const char* what;
        std::vector<Bound> bounds;
        int zr_frames;  // what the frame check answers
        int init, fini;
        int frame_checks;  // how often the frame check is asked
    } cases[] = {
        {"no tables", {}, 0, 0, 0, 0},
        {"constructors only", {first_ctor, last_ctor}, 0, 1, 0, 0},
        {"destructors only", {first_dtor, last_dtor}, 0, 0, 1, 0},
        {"both tables", {first_ctor, last_ctor, first_dtor, last_dtor}, 0, 1, 1, 0},
        {"empty constructor table", {first_ctor, {"zorva_last_ctor", 0x10}}, 0, 0, 0, 0},
        {"one constructor bound only", {last_ctor}, 0, 1, 0, 0},
        {"undefined bound counts", {{"zorva_first_dtor", 0, 0}}, 0, 0, 1, 0},
        {"later entry overwrites", {first_ctor, last_ctor, {"zorva_first_ctor", 0x18}}, 0, 0, 0, 0},
        {"names compared exactly",
         {{"zorva_first_ctor_", 1}, {"Zorva_last_ctor", 2}, {"zorva_first_cto", 3}},
         0,
         0,
         0,
         0},
        {"equal frame bounds", {begin_frame, {"___EH_FRAME_END__", 0x20}}, 0, 0, 0, 0},
        {"only the begin symbol", {begin_frame}, 0, 2, 2, 0},
        {"frame table, no .eh_frame", {begin_frame, end_frame}, 1, 2, 2, 0},
        {"frame table, zr 0", {begin_frame, end_frame, eh_frame}, 0, 2, 2, 1},
        {"frame table, zr 1", {begin_frame, end_frame, eh_frame}, 1, 4, 4, 1},
        {"frame, ctors, zr 0",
         {begin_frame, end_frame, eh_frame, first_ctor, last_ctor},
         0,
         3,
         2,
         1},
        {"frame, dtors, zr 0",
         {eh_frame, begin_frame, end_frame, first_dtor, last_dtor},
         0,
         2,
         3,
         1},
        {"frame, ctors, zr 1",
         {begin_frame, end_frame, eh_frame, first_ctor, last_ctor},
         1,
         5,
         4,
         1},
        {"frame, dtors, zr 1",
         {begin_frame, end_frame, first_dtor, last_dtor, eh_frame},
         1,
         4,
         5,
         1},
        {"frame, both, zr 1",
         {begin_frame, end_frame, eh_frame, first_ctor, last_ctor, first_dtor, last_dtor},
         1,
         5,
         5,
         1},
        {".eh_frame without a frame table", {eh_frame, first_ctor, last_ctor}, 1, 1, 0, 1},
        {"many .eh_frame symbols",
         {eh_frame, eh_frame, begin_frame, eh_frame, end_frame, eh_frame},
         1,
         4,
         4,
         1},
    };
    for (const Case& c : cases) {
        int asked = 0;
        plk::StartupChoice choice = plk::choose_startup_variants(
            linker_output(c.bounds), [&] { return ++asked, frame_check(c.zr_frames); });
        EXPECT_EQ(number(choice.init_variant), c.init) << c.what;
        EXPECT_EQ(number(choice.fini_variant), c.fini) << c.what;
        EXPECT_EQ(asked, c.frame_checks) << c.what;
    }
}

TEST(StartupChoice, PersonalityInTheLinkedFrameTable) {
    // The section: 0x20 bytes, a CIE "zR" (0x20..0x34), a CIE "zPLR" (0x34..0x4C), 8 bytes.
    const auto cie = [](std::string_view augmentation, size_t size) {
        std::vector<uint8_t> record(size, 0);
        plk::test::set_u32(record.data(), static_cast<uint32_t>(size - 4));
        record[8] = 1;
        std::copy(augmentation.begin(), augmentation.end(), record.begin() + 9);
        return record;
    };
    std::vector<uint8_t> contents(0x20, 0xCC);
    for (const auto& part : {cie("zR", 0x14), cie("zPLR", 0x18), std::vector<uint8_t>(8, 0)})
        contents.insert(contents.end(), part.begin(), part.end());
    struct Case {
        const char* what;
        uint32_t begin, end;
        int zr_frames;  // what the frame check answers
        int variant;
    } cases[] = {
        {"zPLR after zR: registered though the check passes", 0x20, 0x4C, 1, 2},
        {"zPLR, check fails", 0x20, 0x4C, 0, 2},
        {"zR only: the check decides", 0x20, 0x34, 1, 4},
        {"zR only, check fails", 0x20, 0x34, 0, 2},
        {"bounds past the section: the check decides", 0x20, 0x100, 1, 4},
        {"bounds the wrong way round", 0x4C, 0x20, 1, 4},
    };
    for (const Case& c : cases) {
        int asked = 0;
        plk::StartupChoice choice = plk::choose_startup_variants(
            linker_output(
                {{"___EH_FRAME_BEGIN__", c.begin}, {"___EH_FRAME_END__", c.end}, eh_frame}, 0x20,
                contents),
            [&] { return ++asked, frame_check(c.zr_frames); });
        EXPECT_EQ(number(choice.init_variant), c.variant) << c.what;
        EXPECT_EQ(number(choice.fini_variant), c.variant) << c.what;
        EXPECT_EQ(asked, 1) << c.what << ": the input objects are still checked";
    }
    // Without a frame table, a personality in the section's bytes changes nothing.
    plk::StartupChoice choice =
        plk::choose_startup_variants(linker_output({first_ctor, last_ctor}, 0x20, contents),
                                     [] { return plk::FrameCheck::passes; });
    EXPECT_EQ(number(choice.init_variant), 1);
    EXPECT_EQ(number(choice.fini_variant), 0);
}

TEST(StartupChoice, AuxiliaryEntriesAreNotSymbols) {
    // The auxiliary entry of _f is made to look like a symbol "zorva_first_ctor" of value 0x99;
    // a walk that takes it for one would see a constructor table.
    CoffBuilder b = plk::test::single_section(std::vector<uint8_t>(16, 0));
    b.add_symbol(CoffSymbol{"zorva_first_ctor", 8});
    b.add_symbol(CoffSymbol{"zorva_last_ctor", 8});
    uint32_t f = b.add_symbol(CoffSymbol{"_f", 0, 1, 2, 1});
    std::vector<uint8_t> bytes = b.build();
    plk::FileHeader fh = *plk::record_at<plk::FileHeader>(bytes, 0);
    uint8_t* aux = bytes.data() + fh.f_symptr + 18 * (f + 1);
    plk::test::set_u32(aux, 0);
    plk::test::set_u32(aux + 4, 4);  // "zorva_first_ctor", the string table's first name
    plk::test::set_u32(aux + 8, 0x99);
    plk::LinkerOutput output = plk::linker_output(bytes, fh);
    plk::StartupChoice choice =
        plk::choose_startup_variants(output, [] { return plk::FrameCheck::fails; });
    EXPECT_EQ(number(choice.init_variant), 0);
}

TEST(StartupChoice, CorruptLinkerOutput) {
    plk::LinkerOutput good = linker_output({first_ctor, last_ctor});
    const std::vector<uint8_t> bytes = good.bytes.copy();
    std::vector<uint8_t> truncated = bytes;
    truncated.resize(truncated.size() - 30);
    // The second symbol's name offset points far outside the string table.
    std::vector<uint8_t> bad_name = bytes;
    plk::test::put_u32(bad_name, good.file_header.f_symptr + 18 * 2, 0);
    plk::test::put_u32(bad_name, good.file_header.f_symptr + 18 * 2 + 4, 0x7FFFFFF0);
    // The string table's last name, zorva_last_ctor, loses its terminator.
    std::vector<uint8_t> unterminated = bytes;
    unterminated.back() = 'x';
    for (const std::vector<uint8_t>& damaged : {truncated, bad_name, unterminated}) {
        const plk::LinkerOutput output = plk::linker_output(damaged, good.file_header);
        auto exit = plk::test::run_exit(
            [&] { plk::choose_startup_variants(output, [] { return plk::FrameCheck::fails; }); });
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->status, -2);
        EXPECT_EQ(exit->message, "ruz3iva: linker output file `plk_tmp.o' is corrupt\n");
    }
}

// The second link, with a stand-in linker in a folder of the test's own, which is the current
// directory while the step runs.
class Relink : public plk::test::InTempDir {
  protected:
    void SetUp() override {
        InTempDir::SetUp();
        // What the second link "writes": a different output, recognisable by its bytes.
        relinked_ = linker_output({{"_init", 0}, {"_fini", 0x20}}).bytes.copy();
        ASSERT_TRUE(plk::test::write_file(dir_.file("relinked.o"), relinked_));
    }

    // The stand-in records its arguments, keeps copies of the objects it was given and writes
    // plk_tmp.o, then ends with `status`.
    void linker(int status) {
        plk::test::write_script(dir_.file("ld-stand-in"),
                                "#!/bin/sh\n"
                                "printf '%s\\n' \"$@\" > args.txt\n"
                                "for a in \"$@\"; do case \"$a\" in plk_tmp?.o) cp \"$a\" "
                                "\"kept-$a\";; esac; done\n"
                                "cp relinked.o plk_tmp.o\n"
                                "exit " +
                                    std::to_string(status) + "\n");
        linker_words_ = {dir_.file("ld-stand-in"),
                         "-X",
                         "-S",
                         "-r",
                         "-o",
                         "plk_tmp.o",
                         "-L",
                         "lib",
                         "-T",
                         "plk.ld",
                         "-lc"};
    }
    std::vector<std::string> recorded_args() const {
        std::ifstream in(dir_.file("args.txt"));
        std::vector<std::string> args;
        for (std::string line; std::getline(in, line);) args.push_back(line);
        return args;
    }
    std::vector<uint8_t> kept(const std::string& name) const {
        return plk::test::read_file(dir_.file("kept-" + name));
    }
    static std::vector<uint8_t> bytes_of(std::span<const uint8_t> object) {
        return {object.begin(), object.end()};
    }

    std::vector<uint8_t> relinked_;
    std::vector<std::string> linker_words_;
};

TEST_F(Relink, WritesTheChosenObjectsAndLinksAgain) {
    struct Case {
        const char* what;
        std::vector<Bound> bounds;
        int init, fini;
        bool pe = false;  // the first output from the PE flavour: objects in its convention
    } cases[] = {
        {"constructors only", {first_ctor, last_ctor}, 1, 0},
        {"destructors only", {first_dtor, last_dtor}, 0, 1},
        {"frame table", {begin_frame, end_frame}, 2, 2},
        {"frame table and both",
         {begin_frame, end_frame, first_ctor, last_ctor, first_dtor, last_dtor},
         3,
         3},
        {"constructors only, PE", {first_ctor, last_ctor}, 1, 0, true},
        {"frame table and both, PE",
         {begin_frame, end_frame, first_ctor, last_ctor, first_dtor, last_dtor},
         3,
         3,
         true},
        {"frame table, PE", {begin_frame, end_frame}, 2, 2, true},
    };
    const auto object_for = [](std::span<const uint8_t> object, bool pe) {
        return pe ? plk::pe_startup_object(object) : bytes_of(object);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        linker(0);
        std::vector<std::string> first_args(linker_words_.begin() + 1, linker_words_.end());
        plk::LinkerOutput output = linker_output(c.bounds, c.pe ? 0xE0300060 : 0x20);
        plk::select_startup_variants(output, linker_words_);

        std::vector<std::string> expected = first_args;
        if (c.init) expected.push_back("plk_tmpi.o");
        if (c.fini) expected.push_back("plk_tmpf.o");
        EXPECT_EQ(recorded_args(), expected);
        EXPECT_EQ(kept("plk_tmpi.o"), c.init ? object_for(plk::init_object_table[c.init], c.pe)
                                             : std::vector<uint8_t>{});
        EXPECT_EQ(kept("plk_tmpf.o"), c.fini ? object_for(plk::fini_object_table[c.fini], c.pe)
                                             : std::vector<uint8_t>{});
        EXPECT_FALSE(dir_.exists("plk_tmpi.o"));
        EXPECT_FALSE(dir_.exists("plk_tmpf.o"));
        // The output read anew after the second link.
        EXPECT_EQ(output.bytes, relinked_);
        EXPECT_EQ(output.file_header.f_symptr,
                  plk::record_at<plk::FileHeader>(relinked_, 0)->f_symptr);
        for (const char* name : {"args.txt", "kept-plk_tmpi.o", "kept-plk_tmpf.o"})
            ::unlink(dir_.file(name).c_str());
    }
}

TEST_F(Relink, NothingToAdd) {
    linker(0);
    const std::vector<std::string> before = linker_words_;
    plk::LinkerOutput output = linker_output({{"_main", 0}});
    std::vector<uint8_t> bytes = output.bytes.copy();
    plk::select_startup_variants(output, linker_words_);
    EXPECT_FALSE(dir_.exists("args.txt")) << "no second link";
    EXPECT_EQ(linker_words_, before);
    EXPECT_EQ(output.bytes, bytes);
}

TEST_F(Relink, FrameCheckUsesTheInputObjects) {
    // .eh_frame in the output: the input object decides between 2 and 4. Its frame has "zR".
    CoffBuilder in;
    plk::test::CoffSection frame;
    frame.name = ".eh_frame";
    frame.contents = {0x14, 0, 0, 0, 0, 0, 0, 0, 1, 'z', 'R', 0};
    in.sections.push_back(frame);
    in.add_symbol(CoffSymbol{".eh_frame", 0, 1, 3, 0});
    ASSERT_TRUE(plk::test::write_file(dir_.file("a.o"), in.build()));
    linker(0);
    linker_words_.push_back("a.o");
    plk::LinkerOutput output = linker_output({begin_frame, end_frame, eh_frame});
    plk::select_startup_variants(output, linker_words_);
    EXPECT_EQ(kept("plk_tmpi.o"), bytes_of(plk::init_object_table[4]));
    EXPECT_EQ(kept("plk_tmpf.o"), bytes_of(plk::fini_object_table[4]));
}

TEST_F(Relink, FailingSecondLink) {
    linker(3);
    plk::LinkerOutput output = linker_output({begin_frame, end_frame});
    auto exit = plk::test::run_exit([&] { plk::select_startup_variants(output, linker_words_); });
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, 3);
    EXPECT_EQ(exit->message, "");
    EXPECT_EQ(kept("plk_tmpi.o").size(), 339u) << "the objects were there during the link";
    EXPECT_FALSE(dir_.exists("plk_tmpi.o"));
    EXPECT_FALSE(dir_.exists("plk_tmpf.o"));
}

TEST_F(Relink, LinkerThatCannotStart) {
    linker(0);
    linker_words_[0] = dir_.file("no-such-linker");
    plk::LinkerOutput output = linker_output({first_dtor, last_dtor});
    auto exit = plk::test::run_exit([&] { plk::select_startup_variants(output, linker_words_); });
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, -1);
    EXPECT_EQ(exit->message.rfind("ld: ", 0), 0u) << exit->message;
    EXPECT_FALSE(dir_.exists("plk_tmpf.o"));
}

TEST_F(Relink, ObjectThatCannotBeWritten) {
    // A link planted under either name is replaced, not written through (a failed write is
    // the file-size limit's case in the command-line tests).
    struct Case {
        const char* what;
        const char* blocked;  // the object that cannot be written: a directory of that name
    } cases[] = {
        {"plk_tmpi.o is a directory", "plk_tmpi.o"},
        {"plk_tmpf.o is a directory", "plk_tmpf.o"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        linker(0);
        std::string blocked = dir_.file(c.blocked);
        ASSERT_EQ(::mkdir(blocked.c_str(), 0755), 0);
        plk::LinkerOutput output = linker_output({begin_frame, end_frame});
        auto exit =
            plk::test::run_exit([&] { plk::select_startup_variants(output, linker_words_); });
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->status, -2);
        EXPECT_EQ(exit->message,
                  std::string("ruz3iva: cannot open file `") + c.blocked + "' for writing\n");
        EXPECT_FALSE(dir_.exists("args.txt")) << "no link with an incomplete pair";
        // The start-up object written before the failure is gone; a directory is left alone.
        EXPECT_FALSE(dir_.exists("plk_tmpi.o") && std::string(c.blocked) == "plk_tmpf.o");
        EXPECT_TRUE(dir_.exists(c.blocked));
        // Neither name is the run's own any more: an interruption now leaves files of those
        // names (the link to the device among them) alone.
        for (const char* name : {"plk_tmpi.o", "plk_tmpf.o"}) {
            if (!dir_.exists(name)) {
                ASSERT_TRUE(plk::test::write_file(dir_.file(name), {1}));
            }
        }
        plk::remove_files_after_signal();
        EXPECT_TRUE(dir_.exists("plk_tmpi.o"));
        EXPECT_TRUE(dir_.exists("plk_tmpf.o"));
        for (const char* name : {"plk_tmpi.o", "plk_tmpf.o"}) {
            ::rmdir(dir_.file(name).c_str());
            ::unlink(dir_.file(name).c_str());
        }
    }
}

}  // namespace
