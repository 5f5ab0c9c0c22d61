/*
 * Checks how the text of a response file is split into words and how "@file" arguments are
 * replaced by those words, also when files name further files. The files are written to a
 * temporary folder first and then expanded by name. Two limits, on nesting depth and on the number
 * of files read, end the run through RunExit, which run_exit hands back for inspection.
 */
#include "driver/response_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "testlib/process.hpp"
#include "testlib/run_exit.hpp"

using namespace plk;
using plk::test::run_exit;
using plk::test::TempDir;

namespace {

using Words = std::vector<std::string>;

void write_text(const std::string& path, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is on file before
    // anything reads it. Binary mode keeps line ends as given.
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

// A backslash makes the next character literal, inside single quotes as well as outside, and a
// lone one at the end is dropped. split_tool_words differs on these points: it keeps both of those
// backslashes and removes an escaped newline, which here stays in the word.
TEST(ResponseWords, BlanksQuotesAndBackslashes) {
    const std::pair<std::string, Words> cases[] = {
        {"", {}},
        {" \t\r\n\v\f", {}},
        {"a.o b.o\nc.o\r\n-lc\n", {"a.o", "b.o", "c.o", "-lc"}},
        {"  -E\t_mx_  ", {"-E", "_mx_"}},
        {"'two words' \"and three more\"", {"two words", "and three more"}},
        {"a\"b c\"d 'e'f", {"ab cd", "ef"}},
        {"\"it's\" 'say \"hi\"'", {"it's", "say \"hi\""}},
        {"'' \"\" x", {"", "", "x"}},
        {"a\\ b c\\\\d \\'e\\'", {"a b", "c\\d", "'e'"}},
        {"\"q\\\"uote\" 'back\\'slash'", {"q\"uote", "back'slash"}},
        {"line\\\nend", {"line\nend"}},
        {"unclosed 'quote runs\nto the end", {"unclosed", "quote runs\nto the end"}},
        {"trailing\\", {"trailing"}},
        {"c:\\\\dir\\\\file.o", {"c:\\dir\\file.o"}},
    };
    for (const auto& [text, words] : cases)
        EXPECT_EQ(split_response_words(text), words) << testing::PrintToString(text);
}

// A word that cannot be expanded stays as it stands: a missing file, a folder, a bare "@", or an
// "@" that is not the first character. A readable file holding just blanks vanishes from the list.
TEST(ResponseFiles, ExpandedInPlaceNestedAndLeftAsTheyAreWhenUnreadable) {
    TempDir dir;
    const std::string outer = dir.file("outer"), inner = dir.file("inner"), empty = dir.file("e");
    write_text(outer, "-o m.plk\n@" + inner + " last.o");
    write_text(inner, "'in ner.o' @" + dir.file("missing"));
    write_text(empty, " \n");
    // On POSIX a folder can be opened for reading although reading from it fails, so a successful
    // open alone does not make a file readable.
    mkdir(dir.file("folder").c_str(), 0755);
    const std::pair<Words, Words> cases[] = {
        {{"ruz3iva"}, {"ruz3iva"}},
        {{"ruz3iva", "first.o", "@" + outer, "-V"},
         {"ruz3iva", "first.o", "-o", "m.plk", "in ner.o", "@" + dir.file("missing"), "last.o",
          "-V"}},
        {{"ruz3iva", "a.o", "@" + empty, "b.o"}, {"ruz3iva", "a.o", "b.o"}},
        {{"ruz3iva", "@" + dir.file("folder"), "@", "x@" + outer},
         {"ruz3iva", "@" + dir.file("folder"), "@", "x@" + outer}},
        // The program name is never a response file.
        {{"@" + outer}, {"@" + outer}},
    };
    for (const auto& [argv, expanded] : cases)
        EXPECT_EQ(expand_response_files(argv), expanded) << testing::PrintToString(argv);
}

TEST(ResponseFiles, AFileThatNamesItselfEndsTheRun) {
    // The message checked below has to begin with this name.
    const plk::test::ScopedProgramName name("tool");
    TempDir dir;
    const std::string loop = dir.file("loop"), a = dir.file("a"), b = dir.file("b");
    write_text(loop, "x.o @" + loop);
    // Two files naming each other, each reached through the other.
    write_text(a, "@" + b);
    write_text(b, "@" + a);
    for (const std::string& start : {loop, a}) {
        auto exit = run_exit([&] { expand_response_files({"tool", "@" + start}); });
        ASSERT_TRUE(exit) << start;
        EXPECT_EQ(exit->status, status_usage);
        EXPECT_EQ(exit->message.rfind("tool: response file `", 0), 0u) << exit->message;
        EXPECT_NE(exit->message.find("nested more than 32 deep"), std::string::npos)
            << exit->message;
    }

    // Files that are deep but end are read.
    std::string next = dir.file("leaf");
    write_text(next, "leaf.o");
    // Together with the leaf, these files form a chain of exactly response_file_depth_limit, the
    // deepest nesting that must still be read.
    for (int level = 1; level < response_file_depth_limit; ++level) {
        std::string file = dir.file("level" + std::to_string(level));
        write_text(file, "@" + next);
        next = file;
    }
    EXPECT_EQ(expand_response_files({"tool", "@" + next}), (Words{"tool", "leaf.o"}));
}

TEST(ResponseFiles, FilesNamedOverAndOverAreBounded) {
    // Each level names the next twice: without a bound on files read, 2^20 reads.
    TempDir dir;
    // f0 to f20 nest 21 deep, below the limit of 32, so it is the count of files read that has to
    // end this run.
    for (int level = 0; level < 20; ++level) {
        std::string next = "@" + dir.file("f" + std::to_string(level + 1));
        write_text(dir.file("f" + std::to_string(level)), next + " " + next);
    }
    write_text(dir.file("f20"), "x.o");
    auto exit = run_exit([&] { expand_response_files({"tool", "@" + dir.file("f0")}); });
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, status_usage);
    EXPECT_NE(exit->message.find("more than 10000 response files"), std::string::npos)
        << exit->message;
}
