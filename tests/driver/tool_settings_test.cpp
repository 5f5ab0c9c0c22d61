/*
 * Checks how tool names and the library folder are read from the environment, how they become the
 * front of the linker command, and how a tool setting is split into words. Settings are read
 * first, start_linker_command builds the front from them, and the command line parser then appends
 * to it. The environment belongs to the whole process, so tests that read settings first put an
 * Environment object in place, which must outlive the read.
 */
#include "driver/tool_settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "driver/linker_command.hpp"
#include "driver/options.hpp"
#include "support/run_tool.hpp"
#include "testlib/captured_output.hpp"
#include "testlib/run_exit.hpp"

using namespace plk;
using plk::test::CapturedOutput;
using plk::test::run_exit;

namespace {

using Values = std::map<std::string, std::string>;

// Environment clears and restores the names in this list alone; a setting read from a variable not
// listed here would leak in from the caller's shell.
const char* const variables[] = {
    "PLK_CC", "PLK_AS", "PLK_AR", "PLK_LD", "PLK_SC", "PLK_LD_LIBRARY_PATH", "ZVDIR"};

// Sets exactly the given variables of the seven (the others unset) and restores them afterwards.
class Environment {
  public:
    explicit Environment(const std::map<std::string, std::string>& values) {
        for (const char* name : variables) {
            const char* old = std::getenv(name);
            // Copied at once, because the setenv or unsetenv below may invalidate the pointer from
            // getenv. An empty optional means unset, which is kept apart from set but empty.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            auto it = values.find(name);
            if (it == values.end())
                unsetenv(name);
            else
                setenv(name, it->second.c_str(), 1);
        }
    }
    ~Environment() {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace

// PLK_LD_LIBRARY_PATH wins over ZVDIR and is used untouched, even when empty. ZVDIR has its
// backslashes turned into slashes and "/lib" added without merging separators, so "c:\zv\" gives
// "c:/zv//lib".
TEST(ToolSettings, DefaultsAndLibraryDirectory) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string library_dir;
    };
    const Case cases[] = {
        {{{"ZVDIR", "c:\\zv"}}, "c:/zv/lib"},
        {{{"ZVDIR", "c:\\zv\\"}}, "c:/zv//lib"},
        {{{"ZVDIR", "/opt/zv/"}}, "/opt/zv//lib"},
        {{{"ZVDIR", ""}}, "/lib"},
        {{{"PLK_LD_LIBRARY_PATH", "c:\\zv\\lib"}, {"ZVDIR", "/other"}}, "c:\\zv\\lib"},
        {{{"PLK_LD_LIBRARY_PATH", ""}, {"ZVDIR", "/other"}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.env));
        Environment env(c.env);
        ToolSettings settings = read_tool_settings();
        EXPECT_EQ(settings.library_dir, c.library_dir);
        EXPECT_EQ(settings.compiler, "gcc");
        EXPECT_EQ(settings.assembler, "as");
        EXPECT_EQ(settings.archiver, "ar");
        EXPECT_EQ(settings.linker, "ld");
        EXPECT_EQ(settings.linker_script, "plk.ld");
    }
}

// A variable set to nothing does not fall back to the default: PLK_CC gives "" and not "gcc".
// Outer blanks, inner options and the backslash in PLK_SC are kept too.
TEST(ToolSettings, ValuesAreTakenAsTheyStandEvenWhenEmpty) {
    Environment env(Values{{"PLK_CC", ""},
                           {"PLK_AS", " i586-as "},
                           {"PLK_AR", "AR"},
                           {"PLK_LD", "i586-ld --oformat pe-i386"},
                           {"PLK_SC", "c:\\s.ld"},
                           {"ZVDIR", "/z"}});
    ToolSettings settings = read_tool_settings();
    EXPECT_EQ(settings.compiler, "");
    EXPECT_EQ(settings.assembler, " i586-as ");
    EXPECT_EQ(settings.archiver, "AR");
    EXPECT_EQ(settings.linker, "i586-ld --oformat pe-i386");
    EXPECT_EQ(settings.linker_script, "c:\\s.ld");
}

TEST(ToolSettings, MissingLibraryDirectoryEndsWithStatusOne) {
    // Leaves both folder variables unset, whatever the caller's environment holds.
    Environment env(Values{{"PLK_LD", "ld"}});
    CapturedOutput captured_err(stderr);
    auto exit = run_exit([] { read_tool_settings(); });
    std::string err = captured_err.text();
    ASSERT_TRUE(exit);
    // Differs from the -1 of command line errors, and the message starts with "Error:" instead of
    // the program name.
    EXPECT_EQ(exit->status, 1);
    EXPECT_EQ(err, "Error: neither PLK_LD_LIBRARY_PATH nor ZVDIR are set in environment\n");
    EXPECT_EQ(err.size(), 68u);
}

TEST(LinkerCommand, FixedFrontThenArgumentsAndEcho) {
    Environment env(Values{{"ZVDIR", "c:\\zv"}, {"PLK_LD", "i586-ld"}});
    LinkerCommand command = start_linker_command(read_tool_settings());
    EXPECT_EQ(command.entries,
              (std::vector<std::string>{"i586-ld", "-X", "-S", "-r", "-o", "plk_tmp.o", "-L",
                                        "c:/zv/lib", "-T", "plk.ld"}));
    parse_command_line({"ruz3iva", "-V", "-o", "m.plk", "a.o", "-lc"}, command);
    CapturedOutput captured_out(stdout);
    echo_linker_command(command);
    // The echo puts a blank after each word, the last one included, hence the one before the
    // newline.
    EXPECT_EQ(captured_out.text(),
              "i586-ld -X -S -r -o plk_tmp.o -L c:/zv/lib -T plk.ld a.o -lc \n");
}

// Quoting follows the shell, but variables, commands and patterns stay plain text. Inside double
// quotes a backslash escapes a quote, a backslash, "$" or a backquote, and stays in place before
// "n". Adjacent pieces join into one word, empty quotes make an empty word, and an unclosed quote
// runs to the end.
TEST(SplitToolWords, SplitsAsAShellWithoutExpanding) {
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"ld", {"ld"}},
        {"i686-w64-mingw32-ld --oformat pe-i386", {"i686-w64-mingw32-ld", "--oformat", "pe-i386"}},
        {"  a\t\tb\nc  ", {"a", "b", "c"}},
        {"", {}},
        {" \t\n", {}},
        {"'/opt/my tools/ld' -v", {"/opt/my tools/ld", "-v"}},
        {"'a\\b \"c\"'", {"a\\b \"c\""}},
        {"\"x \\\" \\\\ \\$ \\` \\n y\"", {"x \" \\ $ ` \\n y"}},
        {"\"a\\\nb\"", {"ab"}},
        {"a\\ b c\\'d", {"a b", "c'd"}},
        {"a\\\nb", {"ab"}},
        {"'' \"\" x", {"", "", "x"}},
        {"pre'mid dle'\"post fix\"", {"premid dlepost fix"}},
        {"$HOME $(echo x) `y` *", {"$HOME", "$(echo", "x)", "`y`", "*"}},
        {"end\\", {"end\\"}},
        {"'open quote", {"open quote"}},
    };
    for (const auto& [setting, words] : cases)
        EXPECT_EQ(split_tool_words(setting), words) << setting;
}
