// The built plkdump as people and scripts see it: its text and JSON forms, its messages and
// statuses, and how little of a file it reads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "driver/version.hpp"
#include "testlib/module_builder.hpp"
#include "testlib/process.hpp"

using namespace plk::test;

namespace {

using Bytes = std::vector<uint8_t>;

// The format's worked example: a section of 64 bytes (48 stored), _foo at 16, util.plk, _printf
// referred to PC-relatively at 5 and absolutely at 40 and 32 (as stored), relocations at 36 and
// 44, and the description "demo".
Bytes worked_example() {
    // The bytes run as follows: header 0 to 79, export table from 80 (a 4-byte offset and "_foo"
    // with its zero, 9 bytes), image from 96 to 143, dependency table at 144, unresolved table at
    // 153, relocations at 177 to 184, then the description from 185 to 189. Other tests cut and
    // patch the file at these positions, so a change to any part here moves their numbers too.
    ModuleParts parts;
    parts.image.assign(48, 0x90);
    parts.section_size = 64;
    parts.exports = {{16, "_foo"}};
    parts.dependencies = {"util.plk"};
    // The absolute references are deliberately out of order, 40 before 32, and the expected
    // outputs keep that order; a dump that sorted them would fail.
    parts.unresolved = {{"_printf", {5}, {40, 32}}};
    parts.relocations = {36, 44};
    Bytes bytes = module_from_parts(parts);
    // The description is no part of the parts builder; it is simply the text and a zero byte
    // behind the last table.
    for (char c : std::string("demo")) bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(0);
    return bytes;
}

// The default text form counts the relocations but does not list them; tests that pass -r append
// the list. The first word is the file name as given on the command line.
const char* const worked_example_text =
    "demo.plk: extended module\n"
    "  section size        64\n"
    "  stored size         48\n"
    "  image offset        96\n"
    "  _init               none\n"
    "  _fini               none\n"
    "  header size         80\n"
    "  version             1.0\n"
    "  flags               0x0000\n"
    "  exports             1 at 80, 9 bytes\n"
    "  dependencies        1 at 144, 9 bytes\n"
    "  unresolved          1 at 153, 24 bytes\n"
    "  relocations         2 at 177\n"
    "description: demo\n"
    "exports (1):\n"
    "  0x00000010 _foo\n"
    "dependencies (1):\n"
    "  util.plk\n"
    "unresolved (1):\n"
    "  _printf\n"
    "    0x00000005 pc-relative\n"
    "    0x00000028 absolute\n"
    "    0x00000020 absolute\n";

// The outermost object is left open on purpose: a test adds either the closing brace alone or the
// relocations member and then the brace. An offset of -1 here is what the text form shows as
// "none".
const char* const worked_example_json =
    R"({"file":"demo.plk","kind":"extended","header":{"section_offset":96,"element_size":-1,)"
    R"("reloc_count":2,"header_size":80,"version_major":1,"version_minor":0,"flags":0,)"
    R"("reloc_table_offset":177,"export_count":1,"export_table_offset":80,)"
    R"("export_table_size":9,"dependency_count":1,"dependency_table_offset":144,)"
    R"("dependency_table_size":9,"unresolved_count":1,"unresolved_table_offset":153,)"
    R"("unresolved_table_size":24,"section_size":64,"section_file_size":48,"init_offset":-1,)"
    R"("fini_offset":-1},"description":"demo","exports":[{"offset":16,"name":"_foo"}],)"
    R"("dependencies":["util.plk"],"unresolved":[{"name":"_printf","references":[)"
    R"({"offset":5,"kind":"pc-relative"},{"offset":40,"kind":"absolute"},)"
    R"({"offset":32,"kind":"absolute"}]}])";

// The count at byte 12 has to match the two offsets appended at the end, 4 and 12, which the text
// form shows as 0x00000004 and 0x0000000c. Dropping the last byte therefore cuts the list, as a
// damage case below does.
Bytes legacy_with_relocations() {
    Bytes bytes = legacy_module(32);
    put_u32(bytes, 4, 8);   // symbol_offset
    put_u32(bytes, 12, 2);  // reloc_count
    add_u32(bytes, 4);
    add_u32(bytes, 12);
    return bytes;
}

// Each test gets a fixture of its own, so the two sample modules are written afresh and a test may
// add or spoil files in the folder without touching another.
class Plkdump : public ::testing::Test {
  protected:
    void SetUp() override {
        write_bytes(dir.file("demo.plk"), worked_example());
        write_bytes(dir.file("old.plk"), legacy_with_relocations());
    }

    RunResult dump(const std::vector<std::string>& args, const std::string& setup = "") {
        // The program's path becomes $0 and the arguments "$@", so names with control bytes arrive
        // unchanged as single words. The setup text is put directly before exec and must end in a
        // newline. Because exec replaces the shell, limits and redirections made in the setup hold
        // for plkdump, and the status is its own.
        std::vector<std::string> argv = {"/bin/sh", "-c", setup + "exec \"$0\" \"$@\"",
                                         dump_binary()};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions options;
        // Running inside the folder lets the tests use bare file names, which then appear
        // unchanged in messages and output.
        options.cwd = dir.path();
        return run_program(argv, options);
    }

    // The path is pasted in as it is, so a name with control bytes would have to be passed in its
    // escaped form.
    static std::string not_a(const std::string& path, const std::string& what) {
        return "plkdump: " + path + ": not " + what + "\n";
    }

    TempDir dir;
};

}  // namespace

TEST_F(Plkdump, ShowsTheWorkedExampleAsTextAndJson) {
    // Guards the layout that the damage cases and the fixed cuts at 185 rely on; if it fails, the
    // rest of this test says little.
    ASSERT_EQ(worked_example().size(), 190u);
    RunResult r = dump({"demo.plk"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, worked_example_text);
    EXPECT_EQ(r.err, "");

    // With -r the list follows everything else, in hexadecimal: 36 is 0x24 and 44 is 0x2c. JSON
    // gives the same offsets in decimal.
    r = dump({"-r", "demo.plk"});
    EXPECT_EQ(r.out,
              std::string(worked_example_text) + "relocations (2):\n  0x00000024\n  0x0000002c\n");

    r = dump({"--json", "demo.plk"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(worked_example_json) + "}\n");
    // Options are also taken after a module name, and the long spelling does the same as -r.
    r = dump({"demo.plk", "--relocations", "--json"});
    EXPECT_EQ(r.out, std::string(worked_example_json) + R"(,"relocations":[36,44]})" + "\n");
}

// No description: no line in the text, null in JSON; a description that reads "none" is shown.
TEST_F(Plkdump, ModuleWithoutDescriptionShowsNone) {
    Bytes bare = worked_example();
    // Leaves 185 bytes, so the file ends exactly where its relocation list does.
    bare.resize(bare.size() - 5);  // "demo" and its terminator
    write_bytes(dir.file("bare.plk"), bare);
    Bytes none = bare;
    for (char c : std::string("none")) none.push_back(static_cast<uint8_t>(c));
    none.push_back(0);
    write_bytes(dir.file("none.plk"), none);
    std::string text = worked_example_text;
    // Turns the expected text into that of the bare module: the first four letters are the "demo"
    // of the file name, and 18 is the length of the description line with its newline.
    text.replace(0, 4, "bare");
    text.erase(text.find("description: demo\n"), 18);
    EXPECT_EQ(dump({"bare.plk"}).out, text);
    EXPECT_NE(dump({"--json", "bare.plk"}).out.find(R"(,"description":null,)"), std::string::npos);
    EXPECT_NE(dump({"none.plk"}).out.find("\ndescription: none\n"), std::string::npos);
    EXPECT_NE(dump({"--json", "none.plk"}).out.find(R"(,"description":"none",)"),
              std::string::npos);
}

// As the binutils: "@file" stands for the words of the file; one that cannot be read is a name.
TEST_F(Plkdump, ReadsWordsFromResponseFiles) {
    // The stream is a temporary that is closed at the end of the statement, so the words are on
    // disk before the tool starts. The quotes around the name must be removed by the tool, since
    // no shell reads this file.
    std::ofstream(dir.file("words")) << "-r\n'demo.plk'\n";
    RunResult r = dump({"@words"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, dump({"-r", "demo.plk"}).out);
    r = dump({"@missing"});
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(r.err, "plkdump: @missing: No such file or directory\n");
}

TEST_F(Plkdump, LegacyModulesAndSeveralModulesInOrder) {
    // In text a blank line parts two modules, while in JSON each module is one line of its own
    // with nothing between, so dumping the same file twice must give the same line twice.
    RunResult r = dump({"-r", "old.plk", "demo.plk"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string("old.plk: legacy module\n"
                                 "  section size        32\n"
                                 "  symbol offset       0x00000008\n"
                                 "  relocations         2\n"
                                 "relocations (2):\n  0x00000004\n  0x0000000c\n\n") +
                         worked_example_text + "relocations (2):\n  0x00000024\n  0x0000002c\n");
    r = dump({"--json", "-r", "old.plk", "old.plk"});
    const std::string legacy_json =
        R"({"file":"old.plk","kind":"legacy","header":{"symbol_offset":8,"element_size":32,)"
        R"("reloc_count":2},"relocations":[4,12]})"
        "\n";
    EXPECT_EQ(r.out, legacy_json + legacy_json);
}

// Text escapes control bytes for the terminal; JSON keeps every byte, one character each.
TEST_F(Plkdump, NamesAndDescriptionEscapedForEachForm) {
    // The names mix bytes that only one form has to escape. Quotes, backslashes and bytes above
    // 0x7F pass through the text form, but JSON escapes them all; newline, tab, escape and 0x7F
    // are escaped in both.
    ModuleParts parts;
    parts.image.assign(16, 0);
    parts.exports = {{0, "_q\"\\"}, {4, "_\xC3\xA9t\xC3\xA9"}};
    parts.dependencies = {"c:\\mods\\m.plk"};
    parts.unresolved = {{"_a\033[31mb\x7F", {}, {8}}};
    parts.init_offset = 4;
    Bytes bytes = module_from_parts(parts);
    for (char c : std::string("line\none\ttab")) bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(0);
    write_bytes(dir.file("names.plk"), bytes);

    RunResult text = dump({"names.plk"});
    EXPECT_EQ(text.status, 0) << text.err;
    // Control bytes become a backslash and three octal digits: newline is \012, tab \011, escape
    // \033 and 0x7F \177.
    for (const char* line :
         {"\n  _init               0x00000004\n", "\n  _fini               none\n",
          "\ndescription: line\\012one\\011tab\n", "\n  0x00000000 _q\"\\\n",
          "\n  0x00000004 _\xC3\xA9t\xC3\xA9\n", "\n  c:\\mods\\m.plk\n",
          "\n  _a\\033[31mb\\177\n    0x00000008 absolute\n"})
        EXPECT_NE(text.out.find(line), std::string::npos) << line << text.out;

    RunResult json = dump({"--json", "names.plk"});
    EXPECT_EQ(json.status, 0) << json.err;
    for (const char* part :
         {R"("description":"line\u000aone\u0009tab")", R"("name":"_q\"\\")",
          R"("name":"_\u00c3\u00a9t\u00c3\u00a9")", R"(["c:\\mods\\m.plk"])",
          R"("name":"_a\u001b[31mb\u007f")", R"("init_offset":4,"fini_offset":-1)"})
        EXPECT_NE(json.out.find(part), std::string::npos) << part << json.out;

    // A file that ends inside its description shows what it holds, marked in the text, and
    // ends the run there with a message naming it.
    bytes.pop_back();
    // The escape byte in the file name checks that names in messages are escaped in the same way
    // as names in the output.
    write_bytes(dir.file("cut\033.plk"), bytes);
    for (const char* form : {"-r", "--json"}) {
        RunResult cut = dump({form, "cut\033.plk", "demo.plk"});
        EXPECT_EQ(cut.status, 254) << form;
        EXPECT_EQ(cut.err, "plkdump: cut\\033.plk: description cut off by the end of the file\n")
            << form;
        // The good module named second must not appear, which shows that the run stopped at the
        // cut one.
        EXPECT_EQ(cut.out.find("demo.plk"), std::string::npos) << cut.out;
        // JSON carries no mark of the cut: the string closes as usual, and only the status and the
        // message tell a script that it is incomplete.
        const std::string shown = form == std::string("-r")
                                      ? "\ndescription: line\\012one\\011tab (cut off by the "
                                        "end of the file)\n"
                                      : R"("description":"line\u000aone\u0009tab")";
        EXPECT_NE(cut.out.find(shown), std::string::npos) << form << cut.out;
    }

    // An empty description is one zero byte; none at all is null.
    Bytes empty = module_from_parts(parts);
    // One zero byte is the whole difference between a description that is empty and a module that
    // has none.
    empty.push_back(0);
    write_bytes(dir.file("empty.plk"), empty);
    write_bytes(dir.file("none.plk"), module_from_parts(parts));
    json = dump({"--json", "empty.plk", "none.plk"});
    EXPECT_NE(json.out.find(R"("description":"",)"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find(R"("description":null,)"), std::string::npos) << json.out;
}

// A module that cannot be shown ends the run there, with nothing of itself printed and the
// modules before it shown whole.
TEST_F(Plkdump, DamagedFilesEndTheRunWithTheirMessage) {
    const Bytes good = worked_example();
    // Each case changes a fresh copy of the worked example or replaces it altogether, and names
    // the exact message expected.
    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
        std::string err;
    };
    const std::string extended = not_a("bad.plk", "an extended PLK module");
    // The numbers sit just past a limit. A header of 79 bytes lacks one; 0x40000000 relocations of
    // 4 bytes make 2^32, which is 0 in 32-bit arithmetic; a list of 8 bytes at 183 ends at 191 in
    // a file of 190; the export table claims 10 bytes where its entry fills 9; a dependency table
    // of 8 holds "util.plk" without its zero. Likewise 0xFFFFFFF0 plus a 16-byte legacy header
    // wraps to 0.
    const Case cases[] = {
        {"empty file", [](Bytes& b) { b.clear(); }, not_a("bad.plk", "a PLK module")},
        {"shorter than a legacy header", [](Bytes& b) { b.resize(15); },
         not_a("bad.plk", "a PLK module")},
        {"no magic", [](Bytes& b) { b[0] = 0x7F; }, not_a("bad.plk", "a PLK module")},
        {"extended mark, header cut", [](Bytes& b) { b.resize(79); }, extended},
        {"image beyond the end", [](Bytes& b) { put_u32(b, field::section_file_size, 1000); },
         extended},
        {"relocation list beyond the end",
         [](Bytes& b) { put_u32(b, field::reloc_count, 0x40000000u); }, extended},
        {"relocation list past the end by one byte",
         [](Bytes& b) { put_u32(b, field::reloc_table_offset, 190 - 8 + 1); }, extended},
        {"export table not filled", [](Bytes& b) { put_u32(b, field::export_table_size, 10); },
         extended},
        {"more unresolved counted than held",
         [](Bytes& b) { put_u32(b, field::unresolved_count, 2); }, extended},
        {"reference counts running past the unresolved table", [](Bytes& b) { b[153] = 0xFF; },
         extended},
        {"unterminated dependency", [](Bytes& b) { put_u32(b, field::dependency_table_size, 8); },
         extended},
        {"legacy module cut inside its relocations",
         [](Bytes& b) { b = legacy_with_relocations(), b.pop_back(); },
         not_a("bad.plk", "a legacy PLK module")},
        {"legacy module declaring a huge image",
         [](Bytes& b) { b = legacy_module(), put_u32(b, 8, 0xFFFFFFF0u); },
         not_a("bad.plk", "a legacy PLK module")},
    };
    const std::string first = dump({"old.plk"}).out;
    for (const Case& c : cases) {
        Bytes bad = good;
        c.damage(bad);
        write_bytes(dir.file("bad.plk"), bad);
        for (const char* form : {"-r", "--json"}) {
            // The damaged file stands between two good ones. Output equal to that of old.plk alone
            // shows that nothing of the bad module was printed, not even the blank line that parts
            // modules, and that demo.plk was not reached.
            RunResult r = dump({form, "old.plk", "bad.plk", "demo.plk"});
            EXPECT_EQ(r.status, 254) << c.what;
            EXPECT_EQ(r.out, dump({form, "old.plk"}).out) << c.what;
            EXPECT_EQ(r.err, c.err) << c.what;
        }
    }
    ASSERT_EQ(mkdir(dir.file("folder.plk").c_str(), 0755), 0);
    // The system's reason for each.
    for (const auto& [name, reason] : {std::pair{"missing.plk", "No such file or directory"},
                                       std::pair{"folder.plk", "Is a directory"}}) {
        RunResult r = dump({"old.plk", name, "demo.plk"});
        EXPECT_EQ(r.status, 254);
        EXPECT_EQ(r.out, first);
        EXPECT_EQ(r.err, std::string("plkdump: ") + name + ": " + reason + "\n");
    }
}

TEST_F(Plkdump, UsageHelpAndVersion) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // Status 255 is for a wrong command line and 254 for a file that fails. After "--" a word that
    // looks like an option is a file name, so the last case ends with 254.
    const Case cases[] = {
        {{}, 255, "plkdump: no PLK module name given (-h for help)\n"},
        {{"-r", "--json"}, 255, "plkdump: no PLK module name given (-h for help)\n"},
        {{"-x", "demo.plk"}, 255, "plkdump: unknown option `-x' (-h for help)\n"},
        {{"demo.plk", "--js\033n"}, 255, "plkdump: unknown option `--js\\033n' (-h for help)\n"},
        {{"--", "-r"}, 254, "plkdump: -r: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        RunResult r = dump(c.args);
        EXPECT_EQ(r.status, c.status) << c.err;
        EXPECT_EQ(r.out, "") << c.err;
        EXPECT_EQ(r.err, c.err);
    }
    RunResult help = dump({"-h"});
    EXPECT_EQ(help.status, 0);
    // A search backwards from position 0 can match only at the start, so this asks whether the
    // output begins with the usage line.
    EXPECT_EQ(help.out.rfind("Usage: plkdump [-r] [--json] module.plk...\n", 0), 0u) << help.out;
    EXPECT_EQ(dump({"--help"}).out, help.out);
    RunResult version = dump({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("plkdump " + plk::version_number() + "\n", 0), 0u);
    // Every write to /dev/full fails as if the disk were full, so the tool must notice lost output
    // and not end with status 0.
    RunResult full = dump({"-r", "demo.plk"}, "exec >/dev/full\n");
    EXPECT_EQ(full.status, 254);
    EXPECT_EQ(full.err, "plkdump: cannot write standard output\n");
}

// A device, a pipe fed without end, and huge sparse files are read as far as their header and
// tables declare (a module's description as far as its terminator) under an address-space limit
// far below their size.
TEST_F(Plkdump, EndlessAndHugeFilesCostWhatTheirHeadersDeclare) {
    ASSERT_EQ(symlink("/dev/zero", dir.file("zero.plk").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo.plk").c_str(), 0600), 0);
    Bytes header = worked_example();
    // Keeps only the header, whose fields still describe the tables; the file is then stretched to
    // 2 GB without storing the added zeros.
    header.resize(80);
    put_u32(header, field::reloc_count, 0x40000000u);  // a list of 4 GB, beyond the file
    write_bytes(dir.file("sparse.plk"), header);
    // The shift needs the wider type: 2 << 30 is 2^31, one more than a 32-bit int can hold.
    ASSERT_EQ(truncate(dir.file("sparse.plk").c_str(), off_t{2} << 30), 0);
    // The worked example without its description and with 2 GB of zeros behind it: its
    // description is the empty text.
    Bytes example = worked_example();
    // The first zero byte behind the tables ends the description at once, so the tool succeeds
    // only if it stops there and leaves the remaining 2 GB unread.
    example.resize(185);
    write_bytes(dir.file("long.plk"), example);
    ASSERT_EQ(truncate(dir.file("long.plk").c_str(), off_t{2} << 30), 0);
    // The same module through a FIFO whose description never ends: cut at its bound.
    write_bytes(dir.file("head.plk"), example);
    ASSERT_EQ(mkfifo(dir.file("endless.plk").c_str(), 0600), 0);
    struct Case {
        std::string module;
        int status;
        std::string err;
        // The bound on peak memory in MiB, compared with the run's peak in KiB: the default of 64
        // allows less than 65536 KiB.
        int64_t peak_mib = 64;
    };
    const Case cases[] = {
        {"zero.plk", 254, not_a("zero.plk", "a PLK module")},
        {"fifo.plk", 254, not_a("fifo.plk", "a PLK module")},
        {"sparse.plk", 254, not_a("sparse.plk", "an extended PLK module")},
        {"long.plk", 0, ""},
        {"endless.plk", 254, "plkdump: endless.plk: description longer than 64 MB\n",
         // 64 MB held, and under the address sanitizer a copy whenever the buffer grows.
         address_space_can_be_limited ? 100 : 200},
    };
    for (const Case& c : cases) {
        // The limit is in KiB, so 262144 is 256 MiB. It is left out where the address space cannot
        // be limited, and there the peak check below still applies.
        std::string setup = address_space_can_be_limited ? "ulimit -v 262144\n" : "";
        // The writer runs in the background because opening a FIFO waits for the other end; in the
        // foreground the shell would never reach exec. Its error stream is discarded so that
        // nothing of it mixes into the tool's messages.
        if (c.module == "fifo.plk") setup += "yes > fifo.plk 2>/dev/null &\n";
        // The braces keep one writer on the FIFO across both commands, so the reader sees no end
        // of file between the module and the endless text. That text holds no zero byte, so only
        // the 64 MB bound can stop the description.
        if (c.module == "endless.plk")
            setup += "{ cat head.plk; yes; } > endless.plk 2>/dev/null &\n";
        RunResult r = dump({"--json", c.module}, setup);
        EXPECT_EQ(r.status, c.status) << c.module;
        EXPECT_EQ(r.err, c.err) << c.module;
        EXPECT_LT(r.peak_kib, c.peak_mib * 1024) << c.module;
    }
    EXPECT_NE(dump({"--json", "long.plk"}).out.find(R"("description":"",)"), std::string::npos);
}

// The manual's schema names every member that plkdump writes, for both kinds.
TEST_F(Plkdump, ManualSchemaNamesEveryMember) {
    const std::string page = read_text(source_dir() + "/docs/plkdump.1");
    RunResult r = dump({"--json", "-r", "demo.plk", "old.plk"});
    ASSERT_EQ(r.status, 0) << r.err;
    size_t keys = 0;
    // Each find lands on the quote that closes a key, and the search back from there finds the
    // opening one. The key is looked up with both quotes and the colon, so "offset" cannot be
    // satisfied by a longer name such as "init_offset".
    for (size_t at = 0; (at = r.out.find("\":", at)) != std::string::npos; ++at) {
        size_t start = r.out.rfind('"', at - 1);
        const std::string key = r.out.substr(start, at - start + 1);
        EXPECT_NE(page.find(key + ":"), std::string::npos) << key;
        ++keys;
    }
    // Repeated keys are counted as well; the bound only shows that the loop had real output to go
    // through.
    EXPECT_GT(keys, 30u);
}
