/*
 * Feeds literal argument lists to the command line parser, the module name helper and the option
 * validator, then checks the filled BuildOptions, the words appended to a LinkerCommand, and the
 * status and text of runs that end early. The parse helpers start from a command holding a fixed
 * front, which pass_through cuts off again, so expectations list just the appended words. Parsing
 * also sets a process-wide program name that later messages print, which is why the suites share a
 * fixture around it. Validation works on options that a parse call has filled before.
 */
#include "driver/options.hpp"

#include <gtest/gtest.h>

#include "testlib/captured_output.hpp"
#include "testlib/run_exit.hpp"

using namespace plk;
using plk::test::CapturedOutput;
using plk::test::run_exit;
using plk::test::ScopedProgramName;

namespace {

// pass_through relies on the length of this list, ten words, and not on their values. The parser
// has to append behind them for the cut to land in the right place.
const std::vector<std::string> fixed_front = {"ld",        "-X", "-S",  "-r", "-o",
                                              "plk_tmp.o", "-L", "lib", "-T", "plk.ld"};

// Returns a new copy of the front, so words appended by one parse cannot show up in the next.
LinkerCommand fresh_command() {
    return LinkerCommand{fixed_front};
}

// What the command line appended behind the fixed front.
std::vector<std::string> pass_through(const LinkerCommand& command) {
    // The command must still be at least as long as the front, or the range would start past its
    // end. With the ten front words and "a.o" behind them the result is {"a.o"}. The cast gives
    // the iterator a signed offset.
    return {command.entries.begin() + static_cast<long>(fixed_front.size()), command.entries.end()};
}

// For tests that also look at the linker words: the caller keeps the command that was appended to.
BuildOptions parse(const std::vector<std::string>& argv, LinkerCommand& command) {
    return parse_command_line(argv, command);
}

// For tests that look at the options alone; the linker words are dropped with the local command.
BuildOptions parse(const std::vector<std::string>& argv) {
    LinkerCommand command = fresh_command();
    return parse_command_line(argv, command);
}

// The command line names the program: each test gives the name back when it ends.
class CommandLine : public ::testing::Test {
    // Initialised while the fixture is built, before the test body runs, so it receives the name
    // that was in force before any parse.
    const ScopedProgramName name_{program_name()};
};

using LegacySyntax = CommandLine;
using ModeChoice = CommandLine;
using ModuleBaseName = CommandLine;
using OptionSyntax = CommandLine;
using Validation = CommandLine;

}  // namespace

// The name starts after the last slash, backslash or colon and ends before its last dot. A dot
// with nothing but dots in front of it starts no extension: ".profile" and "..." stay whole, while
// "..x.y" loses ".y". A path that ends in a separator gives an empty name, and letter case is
// kept.
TEST_F(ModuleBaseName, LastComponentWithoutExtension) {
    const std::pair<std::string, std::string> cases[] = {
        {"c:/zv/bin/derure.exe", "derure"},
        {"lib/a.b.c", "a.b"},
        {".profile", ".profile"},
        {"..x.y", "..x"},
        {"derure.", "derure"},
        {"c:derure", "derure"},
        {"a/b/", ""},
        {"C:\\ZV\\BIN\\DERURE.EXE", "DERURE"},
        {"dir.d/file", "file"},
        {"...", "..."},
        {"", ""},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(module_base_name(path), expected) << path;
}

TEST_F(ModuleBaseName, LongNamesAreNotCut) {
    std::string name(1000, 'm');
    EXPECT_EQ(module_base_name("dir/" + name + ".plk"), name);
}

// Legacy mode needs the base name "derure" in exactly that case, or "-1" as the first argument.
// "DERURE.EXE" and "derure2" therefore get the option syntax and keep argv[0], folder included, as
// program name, while both legacy routes set it to "derure". Under the name derure a leading "-1"
// is an ordinary first word and becomes the output path.
TEST_F(ModeChoice, LegacyByNameOrLeadingDashOne) {
    struct Case {
        std::vector<std::string> argv;
        bool legacy;
        std::string program_name;
        std::optional<std::string> output_path;
    };
    const Case cases[] = {
        {{"c:/zv/bin/derure.exe", "o.plk", "_s", "a.o"}, true, "derure", "o.plk"},
        {{"C:\\ZV\\BIN\\DERURE.EXE", "-o", "o.plk", "a.o"},
         false,
         "C:\\ZV\\BIN\\DERURE.EXE",
         "o.plk"},
        {{"derure2", "-o", "o.plk", "a.o"}, false, "derure2", "o.plk"},
        {{"ruz3iva", "-1", "o.plk", "_s", "a.o"}, true, "derure", "o.plk"},
        // "-1" is recognised only as the first argument, and not under the name derure.
        {{"ruz3iva", "out.plk", "-1", "a.o"}, false, "ruz3iva", std::nullopt},
        {{"derure", "-1", "_s", "a.o"}, true, "derure", "-1"},
    };
    for (const Case& c : cases) {
        // Has to come before the program_name() check, because parsing is what sets that name; the
        // name from the previous case is still in force until then.
        BuildOptions options = parse(c.argv);
        EXPECT_EQ(options.legacy_mode, c.legacy) << c.argv[0];
        EXPECT_EQ(program_name(), c.program_name) << c.argv[0];
        EXPECT_EQ(options.output_path, c.output_path) << c.argv[0];
    }
}

// Legacy words count by position: after "-1" come the output, the symbol and then the inputs. Here
// "-V" and "-h" go to the linker like any input and switch nothing on.
TEST_F(LegacySyntax, TakesOutputSymbolAndInputsWithoutOptions) {
    LinkerCommand command = fresh_command();
    const std::vector<std::string> argv = {"ruz3iva", "-1", "out.plk", "_sym", "a.o",
                                           "-V",      "-h", "x.plk",   "b.A",  "-lc"};
    BuildOptions options = parse(argv, command);
    EXPECT_TRUE(options.legacy_mode);
    EXPECT_EQ(options.output_path, "out.plk");
    EXPECT_EQ(options.export_prefixes, std::vector<std::string>{"_sym"});
    EXPECT_EQ(pass_through(command),
              (std::vector<std::string>{"a.o", "-V", "-h", "x.plk", "b.A", "-lc"}));
    // Counts a.o and b.A, so the extension is matched in either case; x.plk and -lc are passed on
    // without being counted.
    EXPECT_EQ(options.object_count, 2);
    EXPECT_FALSE(options.verbose);
    EXPECT_FALSE(options.module_path);  // ".plk" sets nothing in legacy mode
    // Just the program name is left out; the "-1" that chose the mode is kept.
    EXPECT_EQ(options.arguments, std::vector<std::string>(argv.begin() + 1, argv.end()));
}

// An output, a symbol and at least one input are required. The first case stops after the symbol.
// In the second, "-h" is merely the output word, so the usage line appears instead of the help
// text.
TEST_F(LegacySyntax, TooFewArgumentsPrintUsage) {
    const std::vector<std::vector<std::string>> cases = {
        {"ruz3iva", "-1", "out.plk", "_sym"},
        {"derure", "-h"},
        {"/bin/derure"},
    };
    for (const auto& argv : cases) {
        SCOPED_TRACE(argv[0]);
        CapturedOutput captured_out(stdout);
        auto exit = run_exit([&] { parse(argv); });
        std::string out = captured_out.text();
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->status, -1);
        // The text names derure in all three cases, whatever name or folder argv[0] holds.
        EXPECT_EQ(out, "Usage: derure output.plk symbol input.o [input2.o ... -lgcc -lc]\n");
    }
}

TEST_F(OptionSyntax, FillsOptionsAndPassesTheRestToTheLinker) {
    LinkerCommand command = fresh_command();
    const std::vector<std::string> argv = {
        "ruz3iva", "-U",  "-o",     "first.plk", "-D",  "desc",       "-o",      "m.plk", "a.o",
        "b.A",     "-O",  "-ofile", "--HELP",    "-h2", "dir.d/file", "old.PLK", "lib.a", "-E",
        "_a",      "-X",  "_x",     "-E",        "_b",  "-P",         "dep.plk", "-Y",    "y.a",
        "-I",      "i.a", "new.So", "-lc",       "x.c", "-V"};
    BuildOptions options = parse(argv, command);
    EXPECT_FALSE(options.legacy_mode);
    EXPECT_TRUE(options.allow_unresolved);
    EXPECT_TRUE(options.verbose);
    EXPECT_TRUE(options.autoresolved_import);  // stays set when a later -I replaces the path
    // The second -o replaces first.plk.
    EXPECT_EQ(options.output_path, "m.plk");
    EXPECT_EQ(options.description, "desc");
    EXPECT_EQ(options.import_library_path, "i.a");
    EXPECT_EQ(options.module_path, "new.So");  // the last .plk/.so word, any case
    EXPECT_EQ(options.object_count, 3);        // a.o, b.A, lib.a
    EXPECT_EQ(options.export_prefixes, (std::vector<std::string>{"_a", "_b"}));
    EXPECT_EQ(options.exclude_prefixes, std::vector<std::string>{"_x"});
    EXPECT_EQ(options.dependency_modules, std::vector<std::string>{"dep.plk"});
    EXPECT_FALSE(options.show_dependencies || options.show_exports || options.show_unresolved);
    EXPECT_EQ(pass_through(command),
              (std::vector<std::string>{"a.o", "b.A", "-O", "-ofile", "--HELP", "-h2", "dir.d/file",
                                        "old.PLK", "lib.a", "new.So", "-lc", "x.c"}));
    EXPECT_EQ(options.arguments, std::vector<std::string>(argv.begin() + 1, argv.end()));
}

// An option consumes the following word without looking at it: "-h" after -o asks for no help, and
// "-o" after -E opens no output option. That leaves a.o as the one free word.
TEST_F(OptionSyntax, ValueIsTheNextWordWhateverItLooksLike) {
    LinkerCommand command = fresh_command();
    BuildOptions options =
        parse({"ruz3iva", "-o", "-h", "-E", "-o", "-P", "x.o", "a.o", "-D", "--show-dep"}, command);
    EXPECT_EQ(options.output_path, "-h");
    EXPECT_EQ(options.export_prefixes, std::vector<std::string>{"-o"});
    EXPECT_EQ(options.dependency_modules, std::vector<std::string>{"x.o"});
    EXPECT_EQ(options.description, "--show-dep");
    EXPECT_FALSE(options.show_dependencies);
    EXPECT_EQ(options.object_count, 1);  // a value is never counted
    EXPECT_EQ(pass_through(command), std::vector<std::string>{"a.o"});
}

// With no word left for its value, a field option resets the field, so the "earlier" value from
// the first use is lost and no error is raised.
TEST_F(OptionSyntax, TrailingFieldOptionClearsItsField) {
    for (const char* option : {"-o", "-D", "-I", "-Y"}) {
        BuildOptions options = parse({"ruz3iva", option, "earlier", "a.o", option});
        // Refers to the member inside options rather than a copy; -I and -Y share the last branch
        // because both fill import_library_path.
        const auto& field = std::string(option) == "-o"   ? options.output_path
                            : std::string(option) == "-D" ? options.description
                                                          : options.import_library_path;
        EXPECT_FALSE(field) << option;
        // The flag is what tells -Y from -I, and clearing the path does not clear it.
        EXPECT_EQ(options.autoresolved_import, std::string(option) == "-Y") << option;
    }
}

// The list options differ from the field options above: a missing value ends the run with a
// message on stderr, which begins with the program name taken from argv[0].
TEST_F(OptionSyntax, TrailingListOptionIsReported) {
    for (const char* option : {"-E", "-X", "-P"}) {
        CapturedOutput captured_err(stderr);
        auto exit = run_exit([&] { parse({"prog", "-o", "m.plk", "a.o", option}); });
        std::string err = captured_err.text();
        ASSERT_TRUE(exit) << option;
        EXPECT_EQ(exit->status, -1);
        std::string expected =
            std::string("prog: option `") + option + "' requires an argument (-h for help)\n";
        EXPECT_EQ(err, expected);
    }
}

// The values run from _p0 to _p16, and the whole list is compared, so a lost, repeated or
// reordered entry fails.
TEST_F(OptionSyntax, PrefixListsKeepEveryValueInOrder) {
    std::vector<std::string> argv = {"ruz3iva"};
    std::vector<std::string> expected;
    for (int i = 0; i < 17; ++i) {
        argv.push_back("-E");
        argv.push_back("_p" + std::to_string(i));
        expected.push_back("_p" + std::to_string(i));
    }
    EXPECT_EQ(parse(argv).export_prefixes, expected);
}

TEST_F(OptionSyntax, HelpEndsTheRunWhenReached) {
    for (const char* option : {"-h", "--help"}) {
        LinkerCommand command = fresh_command();
        CapturedOutput captured_out(stdout);
        // The trailing -E is never examined, so it draws no complaint.
        auto exit = run_exit([&] { parse({"ruz3iva", "a.o", option, "-E"}, command); });
        std::string out = captured_out.text();
        ASSERT_TRUE(exit) << option;
        EXPECT_EQ(exit->status, -1);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test; the help text after the version line is left open.
        EXPECT_EQ(out.rfind("ruz3iva version 1.0.3\n", 0), 0u) << option;
    }
}

// The flags take no value, and the plain word m.plk in the middle does not stop the scan:
// --show-unres behind it is still seen.
TEST_F(OptionSyntax, ShowFlags) {
    BuildOptions options = parse({"ruz3iva", "--show-dep", "--show-exp", "m.plk", "--show-unres"});
    EXPECT_TRUE(options.show_dependencies);
    EXPECT_TRUE(options.show_exports);
    EXPECT_TRUE(options.show_unresolved);
}

// The rows fix the order of the checks. With an import library but neither output nor objects, a
// module name is enough: "-I imp.a old.plk" is valid, "-I imp.a" alone lacks the module. Otherwise
// a missing output is reported first, then missing objects. When a build with an import library
// names no module, module_path takes the output path, m.plk.
TEST_F(Validation, DecisionTable) {
    const char* no_output = "prog: no output file name given (-h for help)\n";
    const char* no_objects = "prog: no object file(s) given (-h for help)\n";
    const char* no_module = "prog: no PLK module name given (-h for help)\n";
    struct Case {
        std::vector<std::string> args;
        const char* message;  // nullptr: valid
        std::optional<std::string> module_path;
    };
    const Case cases[] = {
        {{}, no_output, std::nullopt},
        {{"a.o", "old.plk"}, no_output, "old.plk"},
        {{"out.plk", "-1", "a.o"}, no_output, "out.plk"},
        {{"a.o", "-o"}, no_output, std::nullopt},
        {{"a.o", "-I", "imp.a", "old.plk"}, no_output, "old.plk"},
        {{"-I", "imp.a"}, no_module, std::nullopt},
        {{"-I", "imp.a", "old.plk"}, nullptr, "old.plk"},
        {{"-V", "-Y", "imp.a", "old.so"}, nullptr, "old.so"},
        {{"-o", "m.plk", "x.c"}, no_objects, std::nullopt},
        {{"-o", "m.plk", "-I", "imp.a", "old.plk"}, no_objects, "old.plk"},
        {{"-o", "m.plk", "a.o"}, nullptr, std::nullopt},
        {{"-o", "m.plk", "a.o", "-I", "imp.a"}, nullptr, "m.plk"},
        {{"-o", "m.plk", "a.o", "-I", "imp.a", "old.plk"}, nullptr, "old.plk"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {"prog"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Stays outside run_exit, so a parser that ended the run would fail the test instead of
        // passing for a validation result.
        BuildOptions options = parse(argv);
        CapturedOutput captured_err(stderr);
        auto exit = run_exit([&] { validate_options(options); });
        std::string err = captured_err.text();
        std::string label = testing::PrintToString(c.args);
        if (c.message) {
            // Must be fatal, since the next line dereferences exit.
            ASSERT_TRUE(exit) << label;
            EXPECT_EQ(exit->status, -1) << label;
            EXPECT_EQ(err, c.message) << label;
        } else {
            EXPECT_FALSE(exit) << label;
            EXPECT_EQ(err, "") << label;
        }
        // Also checked after a rejected run: options lives outside the lambda, so it is still
        // there once the exception is caught.
        EXPECT_EQ(options.module_path, c.module_path) << label;
    }
}

// The run starts as ruz3iva, but "-1" changes the program name to derure, and the message shows
// that. x.c satisfies the argument count of legacy mode, yet is no object, so the complaint comes
// from the validator and not from the parser.
TEST_F(Validation, LegacyMessagesUseTheLegacyName) {
    BuildOptions options = parse({"ruz3iva", "-1", "out.plk", "_sym", "x.c"});
    CapturedOutput captured_err(stderr);
    auto exit = run_exit([&] { validate_options(options); });
    EXPECT_EQ(captured_err.text(), "derure: no object file(s) given (-h for help)\n");
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, -1);
}
