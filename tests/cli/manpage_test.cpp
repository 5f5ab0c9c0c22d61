// The manual page: it renders cleanly and documents what the tool itself says it accepts.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testlib/process.hpp"

using namespace plk::test;

namespace {

// Pages are read from the docs folder of the source tree, so the checks judge the page being
// edited and not one installed on the machine.
std::string manual_path(const std::string& page = "ruz3iva.1") {
    return source_dir() + "/docs/" + page;
}

// The page as plain text, on lines long enough that no sentence of interest is broken.
std::string rendered_text(const std::string& page = "ruz3iva.1") {
    // The letters after -P go to groff's terminal driver and turn off colour escapes and
    // overstriking for bold and underline. Without them headings and tags would hold escape or
    // backspace bytes and the plain comparisons below would miss them.
    RunResult r =
        run_program({"groff", "-man", "-Tascii", "-P-cbou", "-rLL=250n", manual_path(page)});
    // A failure here is recorded but does not stop the caller, which goes on with whatever text
    // came out; its own checks then fail as well.
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// Blank lines inside the text are kept as empty strings, while a final newline adds no extra line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The lines of one section: from its heading (at the left margin) to the next heading.
std::vector<std::string> section(const std::string& text, const std::string& heading) {
    // Only a whole line equal to the heading opens the section, and any other line at the left
    // margin closes it. A heading that the page lacks gives an empty result, which callers use as
    // the sign of a missing section.
    std::vector<std::string> result;
    bool inside = false;
    for (const std::string& line : lines_of(text)) {
        bool is_heading = !line.empty() && line[0] != ' ';
        if (is_heading)
            inside = line == heading;
        else if (inside)
            result.push_back(line);
    }
    return result;
}

// Entries of a tagged list: the tag (text at indentation 7 up to two blanks) and the entry's
// text with its lines joined.
std::map<std::string, std::string> entries(const std::vector<std::string>& lines) {
    // For example "       -r     Show it" gives the tag "-r" and the text "Show it". A tag alone
    // on its line has no gap, so its text comes wholly from the lines after it. Lines before the
    // first tag are dropped, ordinary paragraphs at the same indentation become tags too, and a
    // tag met twice keeps only its last text.
    std::map<std::string, std::string> result;
    std::string current;
    for (const std::string& line : lines) {
        // The size test comes first because the check of the eighth character needs that character
        // to exist.
        if (line.size() > 7 && line.compare(0, 7, "       ") == 0 && line[7] != ' ') {
            std::string rest = line.substr(7);
            size_t gap = rest.find("  ");
            current = rest.substr(0, gap);
            result[current] = gap == std::string::npos ? "" : rest.substr(gap);
        } else if (!current.empty()) {
            result[current] += " " + line;
        }
    }
    // Runs of blanks and line joins shrink to one blank, so a phrase such as "Given again" is
    // found wherever the page broke its lines.
    for (auto& [tag, body] : result) {
        std::string joined;
        std::istringstream words(body);
        for (std::string word; words >> word;) joined += (joined.empty() ? "" : " ") + word;
        body = joined;
    }
    return result;
}

// The entry whose tag names `option` first or among comma-separated names ("-h, --help").
const std::string* entry_for(const std::map<std::string, std::string>& list,
                             const std::string& option) {
    // Whole names are compared, so looking for PLK_LD does not stop at PLK_LD_LIBRARY_PATH. The
    // pointer returned leads into the caller's map and is good only as long as that map lives;
    // null means no entry.
    for (const auto& [tag, body] : list) {
        std::istringstream names(tag);
        for (std::string name; std::getline(names, name, ',');) {
            size_t start = name.find_first_not_of(' ');
            if (start == std::string::npos) continue;
            // An argument after the name is cut off, so a tag like "-o output.plk" answers to
            // "-o". With no blank after the name the length is huge and substr stops at the end.
            name = name.substr(start, name.find(' ', start) - start);
            if (name == option) return &body;
        }
    }
    return nullptr;
}

// The options a help text lists: the first word of each line that begins with '-' or '[', and
// the second of "-h, --help".
std::vector<std::string> help_options(const std::string& help) {
    // For "-h, --help  Text" the first word is "-h,"; once the comma is dropped, the search from
    // index 3 finds the second name at index 4, and both are listed. A word in brackets, such as
    // "[ld-options]", loses its brackets.
    std::vector<std::string> result;
    for (const std::string& line : lines_of(help)) {
        if (line.empty() || (line[0] != '-' && line[0] != '[')) continue;
        std::string word = line.substr(0, line.find_first_of(" \t"));
        if (word.front() == '[') word = word.substr(1, word.size() - 2);
        if (word.back() == ',') {
            word.pop_back();
            size_t second = line.find_first_not_of(' ', word.size() + 1);
            result.push_back(line.substr(second, line.find_first_of(" \t", second) - second));
        }
        result.push_back(word);
    }
    return result;
}

// Takes the list from the built tool itself, so an option added to its help needs an entry in the
// page. Setting ZVDIR keeps the caller's own value out of the run.
std::vector<std::string> help_options() {
    RunOptions options;
    options.env["ZVDIR"] = "/nonexistent";
    return help_options(run_tool_binary({"-h"}, options).out);
}

bool have(const char* program) {
    return on_path(program);
}

}  // namespace

// Three renderers look at each page. groff must be present, while mandoc and man add their checks
// only where they are installed, so a pass on one machine may cover less than on another.
TEST(ManualPage, RendersWithoutWarnings) {
    if (!have("groff")) GTEST_SKIP() << "groff not installed";
    for (const char* page : {"ruz3iva.1", "zev3era.1", "plkdump.1", "plkrun.1"}) {
        if (have("mandoc")) {
            // Its strictest check: style remarks included.
            RunResult lint = run_program({"mandoc", "-Tlint", manual_path(page)});
            EXPECT_EQ(lint.status, 0) << page;
            EXPECT_EQ(lint.out + lint.err, "") << page;
        }
        // With -z no page is printed and -ww turns on all warnings, so anything on the error
        // stream is a complaint about the source.
        RunResult groff = run_program({"groff", "-man", "-Tutf8", "-ww", "-z", manual_path(page)});
        EXPECT_EQ(groff.status, 0) << page;
        EXPECT_EQ(groff.err, "") << page;
        if (have("man")) {
            RunOptions options;
            options.env["MANWIDTH"] = "80";
            // The -l option makes man format the given file instead of searching for an installed
            // page, and cat stands in for a pager that could wait for a key.
            RunResult man =
                run_program({"man", "--warnings", "-P", "cat", "-l", manual_path(page)}, options);
            EXPECT_EQ(man.status, 0) << page;
            EXPECT_EQ(man.err, "") << page;
            std::string title = page;
            // The title expected is the file name up to the dot in capitals: "ruz3iva.1" must show
            // "RUZ3IVA(1)".
            title = title.substr(0, title.find('.'));
            for (char& c : title)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            EXPECT_NE(man.out.find(title + "(1)"), std::string::npos) << page;
        }
    }
}

// plkdump's page: the usual sections, every option of its help text, every status.
TEST(ManualPage, PlkdumpPageCoversTheCommand) {
    if (!have("groff")) GTEST_SKIP() << "groff not installed";
    const std::string text = rendered_text("plkdump.1");
    for (const char* heading :
         {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "EXAMPLES", "SEE ALSO"})
        EXPECT_FALSE(section(text, heading).empty()) << heading;
    std::vector<std::string> options = help_options(run_program({dump_binary(), "-h"}).out);
    // Without a lower bound, a help text that the parser could not read would leave the loop below
    // nothing to check and the test would pass.
    EXPECT_GE(options.size(), 6u);
    auto list = entries(section(text, "OPTIONS"));
    for (const std::string& option : options)
        EXPECT_NE(entry_for(list, option), nullptr) << option << " has no entry under OPTIONS";
    auto statuses = entries(section(text, "EXIT STATUS"));
    for (const char* status : {"0", "255", "254"})
        EXPECT_NE(entry_for(statuses, status), nullptr) << status;
}

TEST(ManualPage, HasTheUsualSections) {
    if (!have("groff")) GTEST_SKIP() << "groff not installed";
    std::string text = rendered_text();
    for (const char* heading : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT",
                                "FILES", "EXIT STATUS", "EXAMPLES", "MODULE FILE", "SEE ALSO"})
        EXPECT_FALSE(section(text, heading).empty()) << heading;
    // Both syntaxes in the synopsis.
    std::string synopsis;
    // The long rendering width keeps each synopsis form on one line; a narrower one would break
    // the searches below.
    for (const std::string& line : section(text, "SYNOPSIS")) synopsis += line + "\n";
    EXPECT_NE(synopsis.find("ruz3iva [-o output.plk] [options] [object-files] [ld-options]"),
              std::string::npos);
    EXPECT_NE(synopsis.find("ruz3iva -1 output.plk symbol input.o"), std::string::npos);
}

TEST(ManualPage, DocumentsEveryOptionOfTheHelpText) {
    if (!have("groff")) GTEST_SKIP() << "groff not installed";
    std::vector<std::string> options = help_options();
    ASSERT_GE(options.size(), 14u) << "the help text lists too few options";
    // Both spellings of the help option are required in the page whether or not the help text
    // lists them; a name that comes twice is merely looked up twice.
    options.push_back("-h");
    options.push_back("--help");
    auto list = entries(section(rendered_text(), "OPTIONS"));
    for (const std::string& option : options) {
        const std::string* body = entry_for(list, option);
        ASSERT_NE(body, nullptr) << option << " has no entry under OPTIONS";
        // An option that may be repeated must say what the repetition does. The four names here
        // are exempt, and a new option falls under the rule unless it is added to them.
        bool repeatable =
            option != "-1" && option != "ld-options" && option != "-h" && option != "--help";
        if (repeatable) {
            EXPECT_NE(body->find("Given again"), std::string::npos)
                << option << " does not say what giving it again does";
        }
    }
}

TEST(ManualPage, DocumentsEnvironmentFilesAndStatuses) {
    if (!have("groff")) GTEST_SKIP() << "groff not installed";
    std::string text = rendered_text();
    struct Case {
        const char* section;
        std::vector<std::string> tags;
    };
    const Case cases[] = {
        {"ENVIRONMENT",
         {"PLK_CC", "PLK_AS", "PLK_AR", "PLK_LD", "PLK_SC", "PLK_LD_LIBRARY_PATH", "ZVDIR",
          "PATH"}},
        {"FILES",
         {"ZVDIR/lib/plk.ld", "plk_tmp.o", "plk_tmp.s", "plk_tmp.c", "plk_tmpi.o", "plk_tmpf.o"}},
        {"EXIT STATUS", {"0", "1", "255", "254", "253", "252", "128+N"}},
    };
    for (const Case& c : cases) {
        auto list = entries(section(text, c.section));
        for (const std::string& tag : c.tags)
            EXPECT_NE(entry_for(list, tag), nullptr) << c.section << " lacks " << tag;
    }
    // The defaults of the tool settings, and the library directory rule.
    auto environment = entries(section(text, "ENVIRONMENT"));
    const std::pair<const char*, const char*> defaults[] = {
        {"PLK_CC", "Default: gcc."}, {"PLK_AS", "Default: as."},     {"PLK_AR", "Default: ar."},
        {"PLK_LD", "Default: ld."},  {"PLK_SC", "Default: plk.ld."}, {"ZVDIR", "followed by /lib"},
    };
    // A lookup that finds nothing has to stop the test, since the next check reads through the
    // pointer.
    for (const auto& [variable, text_part] : defaults) {
        const std::string* body = entry_for(environment, variable);
        ASSERT_NE(body, nullptr) << variable;
        EXPECT_NE(body->find(text_part), std::string::npos) << variable << ": " << *body;
    }
}

// Reads the page's source up to its first .TH line, so this test needs no groff. The version is
// joined to the expected text at compile time.
TEST(ManualPage, NamesTheProjectsVersionInItsTitle) {
    for (const char* page : {"ruz3iva.1", "zev3era.1", "plkdump.1"}) {
        std::ifstream in(manual_path(page));
        std::string line;
        while (std::getline(in, line) && line.rfind(".TH ", 0) != 0) {
        }
        EXPECT_NE(line.find("\"ruz3iva " PLK_VERSION "\""), std::string::npos) << page << line;
    }
}
