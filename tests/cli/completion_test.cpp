// The bash completion of the four programs, driven as bash drives it: COMP_WORDS and COMP_CWORD
// set, the program's function called, COMPREPLY read back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "testlib/module_builder.hpp"
#include "testlib/process.hpp"

using namespace plk::test;
namespace fs = std::filesystem;

namespace {

using Words = std::set<std::string>;

// Splitting at whitespace into a set drops order and duplicates, so the comparisons below ignore
// both. With no candidates, printf still prints one newline, which yields an empty set here. A
// candidate containing a blank would count as two.
Words words_of(const std::string& text) {
    Words words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.insert(word);
    return words;
}

// What completing the last of `words` offers, in `folder`.
Words completions(const std::string& folder, const std::vector<std::string>& words) {
    // The word after the script text becomes $0, so $1 is the completion file and $2 the folder.
    // After `shift 2` only the command line remains: {"plkrun", "calc.plk", ""} gives COMP_CWORD=2
    // and calls _plkrun. The && chain turns a failed source, cd or completion function into a
    // non-zero status.
    std::vector<std::string> argv = {
        "bash",
        "-c",
        ". \"$1\" && cd \"$2\" && shift 2 && COMP_WORDS=(\"$@\") && COMP_CWORD=$(($# - 1)) && "
        "_$1 && printf '%s\\n' \"${COMPREPLY[@]}\"",
        "bash",
        source_dir() + "/completions/ruz3iva.bash",
        folder};
    // The words must come last, since COMP_CWORD is computed from their count. An empty last word
    // stays an argument of its own and stands for a word not yet begun.
    argv.insert(argv.end(), words.begin(), words.end());
    // plkrun's exports come from the built plkdump.
    RunOptions options;
    // The built program's folder goes in front, so that it wins over an installed plkdump.
    options.env["PATH"] =
        fs::path(dump_binary()).parent_path().string() + ":" + std::getenv("PATH");
    RunResult r = run_program(argv, options);
    // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function that
    // yields a value.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return words_of(r.out);
}

// The options a help text lists: the first word of each entry, and of each of its other names
// ("-r, --relocations").
Words help_options(const std::string& help) {
    Words options;
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
        size_t start = line.find_first_not_of(' ');
        // The npos test must come first, as a blank line has no character to index.
        if (start == std::string::npos || line[start] != '-') continue;
        // Without a tab the count stays huge and substr runs to the end of the line. The next step
        // then cuts at the first double space: "  -r, --relocations  text" leaves "-r,
        // --relocations".
        std::string names = line.substr(start, line.find_first_of('\t', start) - start);
        names = names.substr(0, names.find("  "));
        std::istringstream parts(names);
        for (std::string part; std::getline(parts, part, ',');) {
            // Extraction skips the blank after a comma and stops before an argument, so "-o FILE"
            // gives "-o".
            std::istringstream words(part);
            std::string name;
            words >> name;
            if (name.rfind("-l", 0) == 0) name = "-l";  // -lLIBRARY
            options.insert(name);
        }
    }
    return options;
}

}  // namespace

TEST(Completion, OffersFilesByKindAfterEachOption) {
    if (!on_path("bash")) GTEST_SKIP() << "bash not installed";
    TempDir dir;
    // These files are empty, so m.plk and lib.so can be offered as modules by name alone, while
    // completing exports of m.plk yields nothing.
    for (const char* name : {"a.o", "b.a", "m.plk", "lib.so", "libm.so.6", "x.c", "notes.txt"})
        std::ofstream(dir.file(name)) << "";
    fs::create_directory(dir.file("sub"));
    ModuleContents calc;
    calc.exports = {"_add", "_mul"};
    write_bytes(dir.file("calc.plk"), extended_module(calc));
    // libm.so.6 is absent here, though `plkrun -l` offers it. The folder belongs to the set
    // because a path may continue through it.
    const Words modules = {"m.plk", "calc.plk", "lib.so", "sub"};
    struct Case {
        std::vector<std::string> words;
        Words expected;
    } cases[] = {
        {{"ruz3iva", ""}, {"a.o", "b.a", "m.plk", "calc.plk", "lib.so", "sub"}},
        {{"ruz3iva", "a.o", "-I", ""}, {"b.a", "sub"}},
        {{"ruz3iva", "-Y", "b"}, {"b.a"}},
        {{"ruz3iva", "-o", ""}, modules},
        {{"ruz3iva", "-U", "-P", ""}, modules},
        {{"ruz3iva", "--show-exp", "m.plk", ""}, modules},
        {{"ruz3iva", "-D", ""}, {}},
        {{"ruz3iva", "--show-e"}, {"--show-exp"}},
        {{"ruz3iva", "@n"}, {"@notes.txt"}},
        {{"zev3era", "-o", ""}, {"x.c", "sub"}},
        {{"zev3era", "-o", "x.c", ""}, modules},
        {{"zev3era", "@"},
         {"@a.o", "@b.a", "@m.plk", "@calc.plk", "@lib.so", "@libm.so.6", "@x.c", "@notes.txt",
          "@sub"}},
        {{"plkdump", "--j"}, {"--json"}},
        {{"plkdump", "-r", ""}, modules},
        {{"plkrun", ""}, modules},
        {{"plkrun", "-l", "l"}, {"lib.so", "libm.so.6"}},
        {{"plkrun", "-v", "-l", "lib.so", ""}, modules},
        // The module's exports, as plkdump lists them; nothing for a file that is no module.
        {{"plkrun", "calc.plk", ""}, {"_add", "_mul"}},
        {{"plkrun", "-l", "lib.so", "calc.plk", "_add:2:3", "_m"}, {"_mul"}},
        {{"plkrun", "calc.plk", "_add:"}, {}},
        {{"plkrun", "m.plk", ""}, {}},
    };
    for (const Case& c : cases) {
        std::string shown;
        // Quotes make an empty last word visible in the failure message.
        for (const std::string& word : c.words) shown += "'" + word + "' ";
        EXPECT_EQ(completions(dir.path(), c.words), c.expected) << shown;
    }
}

// Every option that a program's help lists is offered for "-".
TEST(Completion, OffersEveryOptionOfTheHelpTexts) {
    if (!on_path("bash")) GTEST_SKIP() << "bash not installed";
    TempDir dir;
    RunOptions options;
    options.env["ZVDIR"] = "/nonexistent";
    const fs::path built = fs::path(tool_binary()).parent_path();
    struct Program {
        std::string name, binary;
    } programs[] = {{"ruz3iva", tool_binary()},
                    {"zev3era", resolver_binary()},
                    {"plkdump", dump_binary()},
                    {"plkrun", (built / "runtime/plkrun").string()}};
    for (const Program& program : programs) {
        // A program that was not built is passed over, not failed.
        if (!fs::exists(program.binary)) continue;
        RunResult help = run_program({program.binary, "-h"}, options);
        // Both streams are joined, so the help is found on whichever one it is printed.
        Words listed = help_options(help.out + help.err);
        // An empty list would let the loop below pass without checking anything.
        EXPECT_FALSE(listed.empty()) << program.name;
        // The check runs one way: options offered beyond those in the help do not fail it.
        Words offered = completions(dir.path(), {program.name, "-"});
        for (const std::string& option : listed)
            EXPECT_TRUE(offered.count(option)) << program.name << " " << option;
    }
}
