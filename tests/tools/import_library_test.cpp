/*
 * Compares the assembly text generated for an import library with lines written out by hand, then
 * runs the tool itself with scripts in place of the compiler, assembler and archiver. The run
 * tests call the generator again to predict what the assembler must have been given. The scripts
 * append to one log in the run's folder, so its contents show which tools ran, with what arguments
 * and in what order. What is left in that folder shows how the run cleaned up after success or
 * failure.
 */
#include "tools/import_library.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "testlib/module_builder.hpp"
#include "testlib/process.hpp"

using namespace plk::test;

namespace {

// A line as the listing of the generated text shows it: label, then a tab and the directive,
// then a tab and the operands, each only when present.
std::string join_line(const std::string& label, const std::string& op, const std::string& args) {
    // The tab belongs to the part it precedes: {"", "ret", ""} gives "\tret\n", and {"_a:", "",
    // ""} gives "_a:\n" with no trailing tab.
    std::string line = label;
    if (!op.empty()) line += "\t" + op;
    if (!args.empty()) line += "\t" + args;
    return line + "\n";
}

// The loader entry points for the module foo: the first 27 lines of its import text.
std::string entry_points_of_foo() {
    // Arguments are pushed last to first, so _dlstatbind gets Lmodn, Lmodh, Lstubs and Lsyms in
    // that order. The caller drops them: four pushes of 4 bytes make $16, and the five for
    // _dlstatunbind make $20. A stub is a 5-byte call to Lload; taking 5 from the return address
    // makes the final ret enter the stub again at its first byte, with the registers restored by
    // popal.
    const char* rows[][3] = {
        {"Lmodh:", ".long", "0"},
        {"Lmodn:", ".ascii", "\"foo.PLK\\0\""},
        {"", ".globl", "_dlload_FOO"},
        {"_dlload_FOO:", "", ""},
        {"", "pushl", "$Lsyms"},
        {"", "pushl", "$Lstubs"},
        {"", "pushl", "$Lmodh"},
        {"", "pushl", "$Lmodn"},
        {"", "call", "_dlstatbind"},
        {"", "addl", "$16,%esp"},
        {"", "ret", ""},
        {"", ".globl", "_dlunload_FOO"},
        {"_dlunload_FOO:", "", ""},
        {"", "pushl", "$Lload"},
        {"", "pushl", "$Lsyms"},
        {"", "pushl", "$Lstubs"},
        {"", "pushl", "$Lmodh"},
        {"", "pushl", "$Lmodn"},
        {"", "call", "_dlstatunbind"},
        {"", "addl", "$20,%esp"},
        {"", "ret", ""},
        {"Lload:", "pushal", ""},
        {"", "call", "_dlload_FOO"},
        {"", "popal", ""},
        {"", "subl", "$5,(%esp)"},
        {"", "ret", ""},
    };
    std::string text = ".text\n";  // the one line without a leading tab
    for (const auto& r : rows) text += join_line(r[0], r[1], r[2]);
    return text;
}

}  // namespace

// Fixes the whole layout for two exports: the names, each ended by a zero byte, one more zero byte
// to end the list, then a stub for each name in the same order.
TEST(ImportText, TwoExportsByteForByte) {
    // Two rows share a source line; they are read left to right, then down.
    const char* rest[][3] = {
        {"Lsyms:", "", ""},          {"", ".ascii", "\"_a\\0\""},
        {"", ".ascii", "\"_b\\0\""}, {"", ".byte", "0"},
        {"", ".align", "2,0xcc"},    {"Lstubs:", "", ""},
        {"", ".globl", "_a"},        {"_a:", "", ""},
        {"", "call", "Lload"},       {"", ".align", "2,0xcc"},
        {"", ".globl", "_b"},        {"_b:", "", ""},
        {"", "call", "Lload"},
    };
    std::string expected = entry_points_of_foo();
    for (const auto& r : rest) expected += join_line(r[0], r[1], r[2]);
    const std::string text = plk::import_library_text("foo", {"_a", "_b"});
    EXPECT_EQ(text, expected);
    // 27 lines of entry points and the 13 rows above.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 40);
}

// The zero byte that ends the name list is there even when the list is empty. With one export the
// alignment comes before Lstubs and none follows the last stub.
TEST(ImportText, NoExportAndOneExport) {
    EXPECT_EQ(plk::import_library_text("foo", {}), entry_points_of_foo() + "Lsyms:\n\t.byte\t0\n");
    EXPECT_EQ(plk::import_library_text("foo", {"_only"}),
              entry_points_of_foo() +
                  "Lsyms:\n\t.ascii\t\"_only\\0\"\n\t.byte\t0\n"
                  "\t.align\t2,0xcc\nLstubs:\n\t.globl\t_only\n_only:\n\tcall\tLload\n");
}

TEST(ImportText, ModuleIdentifier) {
    // ASCII letters become capitals, digits stay, and each other byte becomes one underscore. The
    // last name tries the characters just outside the letter ranges: '@' and '[' around A to Z,
    // '`' and '{' around a to z. The byte E9 is a letter in some character sets, but still becomes
    // an underscore.
    const std::pair<std::string, std::string> cases[] = {
        {"foo", "FOO"},
        {"my-mod.2", "MY_MOD_2"},
        {".hidden", "_HIDDEN"},
        {"Az09zA", "AZ09ZA"},
        {"a\xE9z", "A_Z"},
        {"", ""},
        {"a b+c@[`{", "A_B_C____"},
    };
    for (const auto& [name, id] : cases) EXPECT_EQ(plk::module_identifier(name), id) << name;
}

namespace {

// Stand-in gcc, as and ar that record their arguments in ./log, leave the files the real tools
// would leave, and fail when PLK_FAKE_FAIL names them. The fake zev3era of tests/fakes records
// in the same log.
class ImportRun : public ::testing::Test {
  protected:
    void SetUp() override {
        mkdir(dir.file("bin").c_str(), 0755);
        mkdir(dir.file("lib").c_str(), 0755);
        // The tool passes "-o" first, so "$2" is the output file. It is written before the failure
        // check, so a failing compiler leaves a plk_tmp.s behind. The "saw" line is logged only if
        // plk_tmp.c is present while the compiler runs.
        write_script(dir.file("bin/gcc"),
                     "#!/bin/sh\necho \"gcc $*\" >> \"$PLK_FAKE_LOG\"\n"
                     "[ -f plk_tmp.c ] && echo 'gcc saw plk_tmp.c' >> \"$PLK_FAKE_LOG\"\n"
                     "printf '# compiled\\n' > \"$2\"\n"
                     "[ \"$PLK_FAKE_FAIL\" = gcc ] && exit 3\nexit 0\n");
        // Copies its input aside, because the run removes plk_tmp.s before the test can read it.
        // The object is created before the failure check, so a failing assembler leaves a
        // plk_tmp.o to clean up.
        write_script(dir.file("bin/as"),
                     "#!/bin/sh\necho \"as $*\" >> \"$PLK_FAKE_LOG\"\n"
                     "cp plk_tmp.s as-input.s\n: > \"$2\"\n"
                     "[ \"$PLK_FAKE_FAIL\" = as ] && exit 4\nexit 0\n");
        // The archiver works on a copy in a folder beside the library: the log names the file.
        write_script(dir.file("bin/ar"),
                     "#!/bin/sh\necho \"ar $1 ${2##*/} $3\" >> \"$PLK_FAKE_LOG\"\n"
                     "[ \"$PLK_FAKE_FAIL\" = ar ] && exit 5\n: > \"$2\"\nexit 0\n");
        ModuleContents module;
        // The same two names in each module, so the tests can predict the text from {"_a", "_b"}.
        module.exports = {"_a", "_b"};
        for (const char* name : {"m.plk", "lib/foo.so", "my-mod.2.plk", ".hidden.plk"})
            write_bytes(dir.file(name), extended_module(module));
        // The run works in the temporary folder: relative module names, the library and the
        // plk_tmp files all resolve there.
        options.cwd = dir.path();
        options.env["PLK_LD_LIBRARY_PATH"] = source_dir() + "/lib";
        options.env["PLK_CC"] = dir.file("bin/gcc");
        options.env["PLK_AS"] = dir.file("bin/as");
        options.env["PLK_AR"] = dir.file("bin/ar");
        options.env["PLK_FAKE_LOG"] = dir.file("log");
        use_fakes("tests/fakes");
    }

    // Puts the folder ahead of the test process's own PATH, so its zev3era is found first while sh
    // and cp still resolve. The value is built from the process environment, not from `options`,
    // so a second call replaces the first folder instead of adding to it.
    void use_fakes(const std::string& folder) {
        const char* path = std::getenv("PATH");
        options.env["PATH"] = source_dir() + "/" + folder + ":" + (path ? path : "/usr/bin:/bin");
    }

    RunResult run(const std::vector<std::string>& args) { return run_tool_binary(args, options); }
    std::string log() { return read_text(dir.file("log")); }
    std::string program() { return tool_binary(); }

    TempDir dir;
    // Tests change this between runs; each test has a fixture object of its own, so no change
    // reaches another test.
    RunOptions options;
};

}  // namespace

TEST_F(ImportRun, PlainKindReplacesStaleAssemblyAndRunsAssemblerThenArchiver) {
    // Old content that must be replaced, not appended to: the comparison with the generated text
    // below would show the extra line.
    write_bytes(dir.file("plk_tmp.s"), {'j', 'u', 'n', 'k', '\n'});
    RunResult r = run({"-I", "imp.a", "lib/foo.so"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // This kind needs neither the resolver nor the compiler, so the log starts with the assembler.
    EXPECT_EQ(log(), "as -o plk_tmp.o plk_tmp.s\nar crs imp.a plk_tmp.o\n");
    const std::string assembled = read_text(dir.file("as-input.s"));
    EXPECT_EQ(assembled, plk::import_library_text("foo", {"_a", "_b"}));
    // Spelled out by hand, so this check does not depend on the generator. The name comes from
    // "lib/foo.so" without its folder and extension.
    EXPECT_NE(assembled.find("Lmodn:\t.ascii\t\"foo.PLK\\0\"\n\t.globl\t_dlload_FOO\n"),
              std::string::npos);
    EXPECT_TRUE(dir.exists("imp.a"));
    EXPECT_FALSE(dir.exists("plk_tmp.s"));
    EXPECT_FALSE(dir.exists("plk_tmp.o"));
}

TEST_F(ImportRun, AutoresolvedKindAppendsToCompilerOutput) {
    struct Case {
        std::string path, name, identifier;
    };
    // Only the last extension is dropped: "my-mod.2.plk" keeps its ".2", and ".hidden.plk" keeps
    // its leading dot. The quoted file name uses the name as it is, the entry points use the
    // identifier.
    const Case cases[] = {
        {"lib/foo.so", "foo", "FOO"},
        {"my-mod.2.plk", "my-mod.2", "MY_MOD_2"},
        {".hidden.plk", ".hidden", "_HIDDEN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The scripts append to the log, so lines of the previous case would otherwise be compared
        // too.
        std::remove(dir.file("log").c_str());
        RunResult r = run({"-Y", "imp.a", c.path});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(log(), "zev3era -o plk_tmp.c " + c.path +
                             "\ngcc -o plk_tmp.s -O2 -S plk_tmp.c\ngcc saw plk_tmp.c\n"
                             "as -o plk_tmp.o plk_tmp.s\nar crs imp.a plk_tmp.o\n");
        const std::string assembled = read_text(dir.file("as-input.s"));
        // The compiler's line comes first and is still there, so the import text was added after
        // its output.
        EXPECT_EQ(assembled, "# compiled\n" + plk::import_library_text(c.name, {"_a", "_b"}));
        EXPECT_NE(assembled.find("\"" + c.name + ".PLK\\0\""), std::string::npos);
        EXPECT_NE(assembled.find("_dlunload_" + c.identifier + ":\n"), std::string::npos);
        for (const char* temp : {"plk_tmp.c", "plk_tmp.s", "plk_tmp.o"})
            EXPECT_FALSE(dir.exists(temp)) << temp;
    }
}

TEST_F(ImportRun, FailingToolEndsRunWithItsStatus) {
    struct Case {
        const char* what;
        std::function<void()> setup;
        // The exit status of a tool that ran and failed, here 3, 4 or 5, or 255 for a tool that
        // could not be started.
        int status;
        std::string log;
        // Files that must exist after the run, and files that must not. A file in neither list is
        // not checked.
        std::vector<std::string> left, gone;
        // Only the start of the error output is compared; an empty string accepts whatever was
        // printed.
        std::string err_start;
    };
    // The log pieces of the steps in order. A case joins those up to the tool that fails; a
    // missing tool adds no line, since its script never ran.
    const std::string zev = "zev3era -o plk_tmp.c m.plk\n";
    const std::string gcc = "gcc -o plk_tmp.s -O2 -S plk_tmp.c\ngcc saw plk_tmp.c\n";
    const std::string as = "as -o plk_tmp.o plk_tmp.s\n";
    // Before the assembly text is written the cleanup is not armed: what the failing tool left
    // stays. From the assembler on, the temporary files go.
    const Case cases[] = {
        {"resolver fails",
         [&] { use_fakes("tests/fakes/failing"); },
         3,
         zev,
         {"plk_tmp.c"},
         {"plk_tmp.s"},
         "zev3era: cannot resolve"},
        {"resolver missing",
         [&] { options.env["PATH"] = "/nonexistent"; },
         255,
         "",
         {},
         {"plk_tmp.c", "plk_tmp.s"},
         "zev3era: "},
        {"compiler fails",
         [&] { options.env["PLK_FAKE_FAIL"] = "gcc"; },
         3,
         zev + gcc,
         {"plk_tmp.s"},
         {"plk_tmp.c"},
         ""},
        {"compiler missing",
         [&] { options.env["PLK_CC"] = dir.file("none"); },
         255,
         zev,
         {},
         {"plk_tmp.c", "plk_tmp.s"},
         "gcc: "},
        {"assembler fails",
         [&] { options.env["PLK_FAKE_FAIL"] = "as"; },
         4,
         zev + gcc + as,
         {},
         {"plk_tmp.c", "plk_tmp.s", "plk_tmp.o"},
         ""},
        {"assembler missing",
         [&] { options.env["PLK_AS"] = dir.file("none"); },
         255,
         zev + gcc,
         {},
         {"plk_tmp.c", "plk_tmp.s"},
         "as: "},
        {"archiver fails",
         [&] { options.env["PLK_FAKE_FAIL"] = "ar"; },
         5,
         zev + gcc + as + "ar crs imp.a plk_tmp.o\n",
         {},
         {"plk_tmp.c", "plk_tmp.s", "plk_tmp.o", "imp.a"},
         ""},
        {"archiver missing",
         [&] { options.env["PLK_AR"] = dir.file("none"); },
         255,
         zev + gcc + as,
         {},
         {"plk_tmp.s", "plk_tmp.o", "imp.a"},
         "ar: "},
    };
    for (const Case& c : cases) {
        // Leftovers of the previous case would falsify both the file checks and the log.
        for (const char* temp : {"log", "plk_tmp.c", "plk_tmp.s", "plk_tmp.o", "imp.a"})
            std::remove(dir.file(temp).c_str());
        // A setup changes the shared options, so they are put back right after the run and each
        // case starts with one broken tool.
        RunOptions saved = options;
        c.setup();
        RunResult r = run({"-Y", "imp.a", "m.plk"});
        options = saved;
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
        EXPECT_EQ(log(), c.log) << c.what;
        EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start) << c.what;
        // The tool has spoken (or the system error report has); the program adds nothing.
        EXPECT_EQ(r.err.find(program()), std::string::npos) << c.what;
        for (const std::string& f : c.left) EXPECT_TRUE(dir.exists(f)) << c.what << " " << f;
        for (const std::string& f : c.gone) EXPECT_FALSE(dir.exists(f)) << c.what << " " << f;
    }
}

// Names that would change how the assembler reads its lines, even quoted, or that it would take
// for a section of the object, are refused before anything runs.
TEST_F(ImportRun, HostileNamesRefusedBeforeAnyTool) {
    // Each name as the message shows it: control bytes as octal escapes.
    const std::pair<std::string, std::string> hostile_exports[] = {
        {"_a\"b", "_a\"b"},           {"_a\\b", "_a\\b"},
        {"_a\nb", "_a\\012b"},        {"_a\rb", "_a\\015b"},
        {"_a\x7f", "_a\\177"},        {"", ""},
        {".text", ".text"},           {".data", ".data"},
        {".rdata$zzz", ".rdata$zzz"}, {".ctors.65535", ".ctors.65535"}};
    // The bad name comes second, so the check has to go past a good one to find it.
    for (const auto& [name, shown] : hostile_exports) {
        ModuleContents module;
        module.exports = {"_fine", name};
        write_bytes(dir.file("h.plk"), extended_module(module));
        RunResult r = run({"-Y", "imp.a", "h.plk"});
        // 254 is the status of errors the program reports itself, unlike the 255 of a tool that
        // cannot be started.
        EXPECT_EQ(r.status, 254) << name;
        EXPECT_EQ(r.err,
                  program() + ": invalid symbol name `" + shown + "' in PLK module `h.plk'\n");
    }
    const std::pair<std::string, std::string> hostile_modules[] = {
        {"we\"ird.plk", "we\"ird"}, {"tab\t.plk", "tab\\011"}, {"line\nend.plk", "line\\012end"}};
    for (const auto& [path, name] : hostile_modules) {
        // The module has no exports, so its file name is the only thing to refuse.
        write_bytes(dir.file(path), extended_module(ModuleContents{}));
        RunResult r = run({"-Y", "imp.a", path});
        EXPECT_EQ(r.status, 254) << path;
        EXPECT_EQ(r.err, program() + ": invalid module name `" + name + "'\n");
    }
    EXPECT_FALSE(dir.exists("log"));
    for (const char* f : {"plk_tmp.c", "plk_tmp.s", "plk_tmp.o", "imp.a"})
        EXPECT_FALSE(dir.exists(f));
}

// Names the assembler reads as they stand pass as they are; blanks and punctuation in the module
// name stay inside the quoted text, and symbols with other bytes are quoted.
TEST_F(ImportRun, OrdinaryOddNamesPass) {
    ModuleContents module;
    // ".textual" begins like the refused ".text" but is a different name, so a mere prefix does
    // not count. "_\xC3\xA9" has bytes outside ASCII, and "_a#;,:" has punctuation that needs the
    // quotes.
    module.exports = {"_f$1", "_g.h", "??0X@@QAE@XZ", "_\xC3\xA9", "_a b", "_a#;,:", ".textual"};
    write_bytes(dir.file("my mod,1#.plk"), extended_module(module));
    RunResult r = run({"-I", "imp.a", "my mod,1#.plk"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The script makes this copy, so it also shows that the run got as far as the assembler.
    EXPECT_EQ(read_text(dir.file("as-input.s")),
              plk::import_library_text("my mod,1#", module.exports));
}

TEST_F(ImportRun, ModuleOrAssemblyFileProblemsStopBeforeAssembling) {
    struct Case {
        const char* what;
        std::function<void()> setup;
        std::vector<std::string> args;
        // What follows the program's path on standard error; together they must be the whole
        // output.
        std::string err;
    };
    const Case cases[] = {
        {"missing module",
         [] {},
         {"-I", "imp.a", "gone.plk"},
         ": cannot read PLK module `gone.plk'\n"},
        {"legacy module",
         [&] { write_bytes(dir.file("old.plk"), legacy_module()); },
         {"-I", "imp.a", "old.plk"},
         ": the file `old.plk' is not an extended PLK module\n"},
        {"assembly file is a folder",
         [&] { mkdir(dir.file("plk_tmp.s").c_str(), 0755); },
         {"-I", "imp.a", "m.plk"},
         ": cannot open file `plk_tmp.s' for writing\n"},
    };
    for (const Case& c : cases) {
        c.setup();
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, 254) << c.what;
        EXPECT_EQ(r.err, program() + c.err) << c.what;
        EXPECT_FALSE(dir.exists("log")) << c.what;
        EXPECT_FALSE(dir.exists("imp.a")) << c.what;
        // The name may be absent, a file or a folder here; a call that does not apply fails, and
        // its result is ignored.
        std::remove(dir.file("plk_tmp.s").c_str());
        rmdir(dir.file("plk_tmp.s").c_str());
    }
}
