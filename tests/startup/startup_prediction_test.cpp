// The start-up choice predicted from the input objects before the first link.
#include "startup/startup_prediction.hpp"

#include <gtest/gtest.h>

#include "startup/frame_check.hpp"
#include "testlib/coff_builder.hpp"
#include "testlib/files.hpp"
#include "testlib/process.hpp"
#include "testlib/run_exit.hpp"

namespace {

// The objects' numbers as the tables of cases give them.
int number(plk::StartupVariant v) {
    return static_cast<int>(v);
}

using plk::test::CoffBuilder;
using plk::test::CoffSection;
using plk::test::CoffSymbol;

constexpr uint32_t pe_flags = 0xE0300060;

// A frame section's records: a CIE with `augmentation`, then the table's end.
std::vector<uint8_t> frames(const std::string& augmentation) {
    std::vector<uint8_t> bytes = {0x10, 0, 0, 0, 0, 0, 0, 0, 1};
    for (char c : augmentation) bytes.push_back(static_cast<uint8_t>(c));
    bytes.resize(20, 0);
    return bytes;
}

struct Object {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> sections;  // name, contents
    uint32_t flags = 0x20;
};

// The sections after .text; a frame section gets its long name from the string table, where the
// section symbol ".eh_frame" (stored there first) puts it, as the assembler writes it.
std::vector<uint8_t> object_bytes(const Object& object) {
    CoffBuilder b;
    b.add_symbol(
        CoffSymbol{.name = ".eh_frame", .scnum = 2, .sclass = 3, .force_string_table = true});
    CoffSection text;
    text.contents = {0xC3};
    text.flags = object.flags;
    b.sections.push_back(text);
    for (const auto& [name, contents] : object.sections) {
        CoffSection s;
        s.name = name == ".eh_frame" ? "/4" : name;
        s.contents = contents;
        s.flags = object.flags;
        b.sections.push_back(s);
    }
    b.add_symbol(CoffSymbol{.name = "_f", .scnum = 1, .sclass = 2});
    return b.build();
}

class PredictedStartup : public plk::test::InTempDir {
  protected:
    plk::StartupPrediction predict(const std::vector<Object>& objects) {
        std::vector<std::string> words = {"ld",        "-X", "-S",  "-r", "-o",
                                          "plk_tmp.o", "-L", "lib", "-T", "plk.ld"};
        for (size_t k = 0; k < objects.size(); ++k) {
            const std::string name = "in" + std::to_string(k) + ".o";
            EXPECT_TRUE(plk::test::write_file(dir_.file(name), object_bytes(objects[k])));
            words.push_back(name);
        }
        words.push_back("libnothing.a");  // archives are not read
        return plk::predict_startup_choice(words);
    }
};

TEST_F(PredictedStartup, TablesFromTheSectionsTheScriptGathers) {
    const std::vector<uint8_t> word(4, 0);
    struct Case {
        std::string what;
        std::vector<Object> objects;
        int init, fini;
        bool pe;
    } cases[] = {
        {"no tables", {{{{".data", word}}}}, 0, 0, false},
        {"constructors", {{{{".ctors", word}}}}, 1, 0, false},
        {"an empty constructor section", {{{{".ctors", {}}}}}, 0, 0, false},
        {"sorted destructors", {{{{".dtors.1", word}}}}, 0, 1, false},
        {"the singular names", {{{{".ctor", word}, {".dtor", word}}}}, 1, 1, false},
        {"frames that pass the check", {{{{".eh_frame", frames("zR")}}}}, 4, 4, false},
        {"a personality routine", {{{{".eh_frame", frames("zPLR")}}}}, 2, 2, false},
        {"a personality in another object",
         {{{{".eh_frame", frames("zPLR")}}}, {{{".eh_frame", frames("zR")}, {".ctors", word}}}},
         3,
         2,
         false},
        {"the PE flavour's flags", {{{{".ctors", word}}, pe_flags}}, 1, 0, true},
        {"a section table that ends past the object's first 4 KB",
         {{std::vector<std::pair<std::string, std::vector<uint8_t>>>(110, {".data", word})},
          {{{".ctors", word}}}},
         1,
         0,
         false},
        {"the same in an object too large to be read whole at once",
         {{[&] {
              std::vector<std::pair<std::string, std::vector<uint8_t>>> sections(110,
                                                                                 {".data", word});
              sections.emplace_back(".data", std::vector<uint8_t>(70000, 0));
              return sections;
          }()},
          {{{".ctors", word}}}},
         1,
         0,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const plk::StartupPrediction p = predict(c.objects);
        EXPECT_EQ(number(p.choice.init_variant), c.init);
        EXPECT_EQ(number(p.choice.fini_variant), c.fini);
        EXPECT_EQ(p.pe, c.pe);
        EXPECT_EQ(p.wants_objects(), c.init != 0 || c.fini != 0);
    }
}

TEST_F(PredictedStartup, NamesFarIntoALongStringTable) {
    // The frame section and its ".eh_frame" symbol are named after 70,000 bytes of other names:
    // frames that pass the check are told only when both names are read right.
    const std::string long_name(70000, 'n');
    CoffBuilder b;
    b.add_symbol(CoffSymbol{.name = long_name, .scnum = 1});
    b.add_symbol(
        CoffSymbol{.name = ".eh_frame", .scnum = 2, .sclass = 3, .force_string_table = true});
    CoffSection text;
    text.contents = {0xC3};
    b.sections.push_back(text);
    CoffSection eh;
    eh.name = "/" + std::to_string(4 + long_name.size() + 1);
    eh.contents = frames("zR");
    b.sections.push_back(eh);
    ASSERT_TRUE(plk::test::write_file(dir_.file("long.o"), b.build()));
    const plk::StartupPrediction p = plk::predict_startup_choice({"ld", "long.o"});
    EXPECT_EQ(number(p.choice.init_variant), 4);
    EXPECT_EQ(number(p.choice.fini_variant), 4);
}

TEST_F(PredictedStartup, NothingWhenAnObjectCannotBeRead) {
    plk::StartupPrediction p = predict({{{{".ctors", {0, 0, 0, 0}}}}});
    EXPECT_TRUE(p.wants_objects());
    // The frame check's outcome is kept for the check after the link.
    EXPECT_EQ(p.frame_outcomes.count("in0.o"), 1u);

    // Beside an object that asks for the constructors, one that cannot be read empties it all.
    ASSERT_TRUE(plk::test::write_file(dir_.file("short.o"), {0x4C, 0x01, 3}));
    for (const char* unreadable : {"missing.o", "short.o"}) {
        SCOPED_TRACE(unreadable);
        p = plk::predict_startup_choice({"ld", "in0.o", unreadable});
        EXPECT_FALSE(p.wants_objects());
        EXPECT_TRUE(p.frame_outcomes.empty());
    }
}

TEST_F(PredictedStartup, EachObjectsFrameOutcomeIsTheFrameChecksOwn) {
    // An object whose ".eh_frame" symbol names section `scnum` (its frame section is the 2nd,
    // after `text`).
    const auto frame_symbol_in = [](int16_t scnum, const std::string& augmentation,
                                    std::vector<uint8_t> text_contents = {0xC3}) {
        CoffBuilder b;
        b.add_symbol(CoffSymbol{
            .name = ".eh_frame", .scnum = scnum, .sclass = 3, .force_string_table = true});
        CoffSection text;
        text.contents = std::move(text_contents);
        b.sections.push_back(text);
        CoffSection eh;
        eh.name = "/4";
        eh.contents = frames(augmentation);
        b.sections.push_back(eh);
        return b.build();
    };
    // Section 3 of two: the frame check takes the 40 bytes after the section table (the first
    // section's contents, laid there) for its header, whose s_scnptr here points at the frame
    // section's contents, right after them.
    std::vector<uint8_t> header_beyond(plk::test::coff::section_header_size, 0);
    const uint32_t frames_at = plk::test::coff::file_header_size +
                               2 * plk::test::coff::section_header_size +
                               plk::test::coff::section_header_size;
    header_beyond[20] = static_cast<uint8_t>(frames_at);
    const std::vector<std::vector<uint8_t>> variants = {
        object_bytes({{{".eh_frame", frames("zR")}}}),
        object_bytes({{{".eh_frame", frames("zPLR")}}}),
        frame_symbol_in(3, "zPLR", header_beyond),  // beyond the section table
        frame_symbol_in(7, "zPLR"),
        frame_symbol_in(0, "zPLR"),  // no section
        object_bytes({{{".data", std::vector<uint8_t>(4, 0)}}}),
    };
    // Enough objects for the reading to be cut into several shares.
    std::vector<std::string> words = {"ld", "-r", "-o", "plk_tmp.o"};
    for (size_t k = 0; k < 100; ++k) {
        words.push_back("obj" + std::to_string(k) + ".o");
        ASSERT_TRUE(plk::test::write_file(dir_.file(words.back()), variants[k % variants.size()]));
    }
    for (const size_t last : {words.size(), words.size() - 1}) {
        const std::vector<std::string> used(words.begin(), words.begin() + last);
        SCOPED_TRACE(used.back());
        const plk::StartupPrediction p = plk::predict_startup_choice(used);
        ASSERT_EQ(p.frame_outcomes.size(), used.size() - 4);
        for (size_t k = 4; k < used.size(); ++k) {
            const std::optional<plk::FrameCheck> read_whole =
                plk::input_frames_outcome(plk::open_input_object(used[k]));
            ASSERT_TRUE(read_whole) << used[k];
            EXPECT_EQ(p.frame_outcomes.at(used[k]), *read_whole) << used[k];
        }
        // The last object decides: a personality routine in some objects wants the objects that
        // register the frames either way.
        EXPECT_TRUE(p.wants_objects());
    }
}

}  // namespace
