/*
 * Checks how the tool lists the contents of modules. The test of file-name words calls the library
 * directly; the others run the built tool as a child process and compare its exit status and what
 * it wrote. The fixture fills a temporary directory with modules before each test, and the tool
 * starts in that directory, so modules are named by bare file names both in the arguments and in
 * the expected messages. Cases in one test share the directory, so files written by one case stay
 * for the next.
 */
#include "tools/list_modules.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "testlib/module_builder.hpp"
#include "testlib/process.hpp"

using namespace plk::test;

TEST(ListedModuleWord, SelectsByExtensionOfLastComponent) {
    struct Case {
        const char* word;
        bool listed;
    };
    // A leading dash outweighs the extension, which is why "-./m.plk" is refused while "./m.plk"
    // is listed. A backslash separates components just as a slash does: "m.plk\\" ends in an empty
    // component and so has no extension.
    const Case cases[] = {
        {"m.plk", true},
        {"M.PLK", true},
        {"lib/m.so", true},
        {"c:\\mods\\m.plk", true},
        {"m.So", true},
        {".plk", true},
        {"./m.plk", true},
        {"../b/x.plk", true},
        {"m.old.plk", true},
        {"dir.d/m.plk", true},
        {"out.d/x.PLK", true},
        {"/home/john.doe/m.plk", true},
        {"c:\\mods.d\\m.so", true},
        {"dir/.so", true},
        {"-m.plk", false},
        {"-./m.plk", false},
        {"m.plk.bak", false},
        {"m.plk/x", false},
        {"dir.plk/m", false},
        {"m.plk\\", false},
        {"m", false},
        {"", false},
        {"m.plkx", false},
        {"m.o", false},
    };
    for (const Case& c : cases) EXPECT_EQ(plk::is_listed_module_word(c.word), c.listed) << c.word;
}

namespace {

// The order of names here is the order the listings must print. The two unresolved names carry
// different numbers of references (three and one), so a reader that steps over a fixed amount
// after a name would miss the second.
ModuleContents module_a() {
    ModuleContents module;
    module.exports = {"_a1", "_a2"};
    module.unresolved = {{"_printf", {5}, {32, 40}}, {"_abs_only", {}, {8}}};
    module.dependencies = {"util.plk", "lib/x.plk"};
    return module;
}

class Listing : public ::testing::Test {
  protected:
    // B.SO and a.old.plk hold the same single export as b.plk, so the line _b shows that the file
    // was really read and not just accepted by name. folder.plk is a directory whose name passes
    // the word test, which leaves the failure to the reading step.
    void SetUp() override {
        write_bytes(dir.file("a.plk"), extended_module(module_a()));
        ModuleContents b;
        b.exports = {"_b"};
        write_bytes(dir.file("b.plk"), extended_module(b));
        write_bytes(dir.file("B.SO"), extended_module(b));
        write_bytes(dir.file("a.old.plk"), extended_module(b));
        write_bytes(dir.file("empty.plk"), extended_module(ModuleContents{}));
        write_bytes(dir.file("legacy.plk"), legacy_module());
        mkdir(dir.file("folder.plk").c_str(), 0755);
    }

    RunResult list(const std::vector<std::string>& args) {
        RunOptions options;
        options.cwd = dir.path();
        options.env["PLK_LD_LIBRARY_PATH"] = source_dir() + "/lib";
        return run_tool_binary(args, options);
    }

    // The path must be spelled as on the command line, since the tool repeats it unchanged. The
    // prefix is the path by which the tool was started.
    std::string not_extended(const std::string& path) {
        return tool_binary() + ": the file `" + path + "' is not an extended PLK module\n";
    }

    // The test framework builds a new fixture object for each test, so no test sees files left by
    // another.
    TempDir dir;
};

}  // namespace

TEST_F(Listing, PrintsSelectedModulesInOrder) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // Sections come in a fixed order, exports, unresolved names, dependencies, whatever the order
    // of the options and even when the options follow the module.
    const std::string all_of_a = "_a1\n_a2\n_printf\n_abs_only\nutil.plk\nlib/x.plk\n";
    // Modules are listed in command-line order. Words without a module extension, such as
    // "missing" or "folder.plk/x", are passed over without an error although no such file exists,
    // so the status stays 0.
    const Case cases[] = {
        {{"--show-exp", "a.plk", "b.plk"}, "_a1\n_a2\n_b\n"},
        {{"--show-exp", "b.plk", "a.plk"}, "_b\n_a1\n_a2\n"},
        {{"--show-dep", "--show-exp", "a.plk"}, "_a1\n_a2\nutil.plk\nlib/x.plk\n"},
        {{"--show-exp", "--show-dep", "a.plk"}, "_a1\n_a2\nutil.plk\nlib/x.plk\n"},
        {{"--show-unres", "a.plk"}, "_printf\n_abs_only\n"},
        {{"--show-dep", "--show-unres", "--show-exp", "a.plk"}, all_of_a},
        {{"a.plk", "--show-unres", "--show-exp", "--show-dep"}, all_of_a},
        {{"--show-dep", "a.plk", "empty.plk", "b.plk"}, "util.plk\nlib/x.plk\n"},
        {{"--show-exp", "B.SO"}, "_b\n"},
        // The extension is that of the last path component, from its last dot.
        {{"--show-exp", "./a.plk", "a.old.plk", "missing"}, "_a1\n_a2\n_b\n"},
        {{"--show-exp", "a.plk.bak", "folder.plk/x"}, ""},
        // Option values are words like any other; nothing is linked or built.
        {{"--show-exp", "-o", "b.plk", "x.o"}, "_b\n"},
        {{"--show-exp", "-P", "b.plk", "a.plk"}, "_b\n_a1\n_a2\n"},
        {{"--show-exp", "-D", "a.plk"}, "_a1\n_a2\n"},
    };
    for (const Case& c : cases) {
        RunResult r = list(c.args);
        std::string args;
        for (const std::string& a : c.args) args += a + " ";
        EXPECT_EQ(r.status, 0) << args << r.err;
        EXPECT_EQ(r.out, c.out) << args;
        EXPECT_EQ(r.err, "") << args;
    }
    // One check after the loop is enough, because the cases all ran in the same directory.
    EXPECT_FALSE(dir.exists("x.o"));
    EXPECT_FALSE(dir.exists("plk_tmp.o"));
}

TEST_F(Listing, FailureEndsRunAtThatModuleKeepingEarlierOutput) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string err;
    };
    const std::string cannot_read = tool_binary() + ": cannot read PLK module `";
    // The values of -P and -o are taken as modules here too, and since dep.plk and nothing.plk do
    // not exist the run ends there. A directory gives the same message as a missing file, whereas
    // a legacy module can be read and gets the message about its format. The a.plk that follows
    // must leave no trace in the output.
    const Case cases[] = {
        {{"--show-dep", "-P", "dep.plk", "a.plk"}, "", cannot_read + "dep.plk'\n"},
        {{"--show-exp", "b.plk", "missing.plk", "a.plk"}, "_b\n", cannot_read + "missing.plk'\n"},
        {{"--show-exp", "b.plk", "folder.plk", "a.plk"}, "_b\n", cannot_read + "folder.plk'\n"},
        {{"--show-exp", "b.plk", "legacy.plk", "a.plk"}, "_b\n", not_extended("legacy.plk")},
        {{"--show-exp", "-o", "nothing.plk", "a.o"}, "", cannot_read + "nothing.plk'\n"},
    };
    for (const Case& c : cases) {
        RunResult r = list(c.args);
        EXPECT_EQ(r.status, 254) << c.err;
        EXPECT_EQ(r.out, c.out) << c.err;
        EXPECT_EQ(r.err, c.err);
    }
}

// With both streams in one file, the lines of earlier modules come before the failure message.
TEST_F(Listing, EarlierLinesPrecedeFailureMessageInOneStream) {
    RunOptions options;
    options.cwd = dir.path();
    options.env["PLK_LD_LIBRARY_PATH"] = source_dir() + "/lib";
    // The shell receives the tool as $0 and its arguments as $@, and exec makes the status the
    // tool's own. Standard output that is no terminal is normally buffered while errors are not,
    // so without a flush before the message the order would be reversed; separate captures could
    // not show that.
    RunResult r = run_program({"sh", "-c", "exec \"$0\" \"$@\" 2>&1", tool_binary(), "--show-exp",
                               "b.plk", "a.plk", "legacy.plk"},
                              options);
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(r.out, "_b\n_a1\n_a2\n" + not_extended("legacy.plk"));
}

// Every kind of damage is found before any line of the module is printed: each bad module still
// holds the valid export table of module a, which must not appear.
TEST_F(Listing, DamagedModulesAreRejectedBeforeAnyOfTheirLines) {
    using Bytes = std::vector<uint8_t>;
    const Bytes good = extended_module(module_a());
    const uint32_t size = static_cast<uint32_t>(good.size());
    // Reads header fields from the intact module, not from the copy being damaged, so the values
    // stay right after a case has already changed the copy.
    auto at = [&](size_t f) { return get_u32(good, f); };
    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
    };
    const Case cases[] = {
        {"shorter than a header", [](Bytes& b) { b.resize(79); }},
        {"no magic", [](Bytes& b) { b[3] = '2'; }},
        {"element size of a legacy module", [](Bytes& b) { put_u32(b, field::element_size, 32); }},
        {"export table beyond the end",
         [&](Bytes& b) { put_u32(b, field::export_table_offset, size + 1); }},
        {"unresolved table running past the end",
         [&](Bytes& b) {
             // One byte too many is enough: the unresolved table comes last, so its end now lies
             // just past the end of the file.
             put_u32(b, field::unresolved_table_size, at(field::unresolved_table_size) + 1);
         }},
        {"dependency table wrapping around",
         [](Bytes& b) {
             // In 32 bits 0xFFFFFFF0 + 0x20 wraps to 0x10, which looks like an end well inside the
             // file. A bounds check has to avoid that sum.
             put_u32(b, field::dependency_table_offset, 0xFFFFFFF0u);
             put_u32(b, field::dependency_table_size, 0x20);
         }},
        {"empty table placed beyond the end",
         [&](Bytes& b) {
             // With size and count both zero no name would ever be read from this table, yet its
             // offset alone must cause the refusal.
             put_u32(b, field::dependency_table_offset, size + 100);
             put_u32(b, field::dependency_table_size, 0);
             put_u32(b, field::dependency_count, 0);
         }},
        {"file cut inside the last table", [](Bytes& b) { b.pop_back(); }},
        {"more exports counted than held", [](Bytes& b) { put_u32(b, field::export_count, 3); }},
        {"fewer exports counted than held", [](Bytes& b) { put_u32(b, field::export_count, 1); }},
        {"more unresolved counted than held",
         [](Bytes& b) { put_u32(b, field::unresolved_count, 3); }},
        {"more dependencies counted than held",
         [](Bytes& b) { put_u32(b, field::dependency_count, 3); }},
        {"dependency table larger than its names",
         [&](Bytes& b) {
             // The unresolved table starts where the dependency table ends, so the extra byte goes
             // in at that seam. Growing the first table and moving the second by one keeps
             // everything else consistent, leaving the stray 'z' after the two counted names as
             // the only damage.
             b.insert(b.begin() + at(field::unresolved_table_offset), 'z');
             put_u32(b, field::dependency_table_size, at(field::dependency_table_size) + 1);
             put_u32(b, field::unresolved_table_offset, at(field::unresolved_table_offset) + 1);
         }},
        {"unterminated dependency name",
         [&](Bytes& b) {
             // Leaves the final zero of "lib/x.plk" in the file but outside the table, so the name
             // has no terminator within its bounds.
             put_u32(b, field::dependency_table_size, at(field::dependency_table_size) - 1);
         }},
        {"reference counts running past the unresolved table",
         [&](Bytes& b) { b[at(field::unresolved_table_offset)] = 0xFF; }},
        {"negative export count with a non-empty table",
         [](Bytes& b) { put_u32(b, field::export_count, 0x80000000u); }},
    };
    // Each case damages a fresh copy. The sound b.plk in front proves that earlier output is kept,
    // and a.plk behind proves that the run stops.
    for (const Case& c : cases) {
        Bytes bad = good;
        c.damage(bad);
        write_bytes(dir.file("bad.plk"), bad);
        RunResult r =
            list({"--show-exp", "--show-unres", "--show-dep", "b.plk", "bad.plk", "a.plk"});
        EXPECT_EQ(r.status, 254) << c.what;
        EXPECT_EQ(r.out, "_b\n") << c.what;
        EXPECT_EQ(r.err, not_extended("bad.plk")) << c.what;
    }
}

TEST_F(Listing, CountsAtOrBelowZeroListNothing) {
    ModuleContents module;
    module.dependencies = {"d.plk"};
    std::vector<uint8_t> bytes = extended_module(module);
    // As signed numbers these counts are -1 and the lowest 32-bit value. They are accepted because
    // both tables are empty; the same 0x80000000 over a non-empty export table is refused in the
    // test above.
    put_u32(bytes, field::export_count, 0xFFFFFFFFu);
    put_u32(bytes, field::unresolved_count, 0x80000000u);
    write_bytes(dir.file("neg.plk"), bytes);
    RunResult r = list({"--show-exp", "--show-unres", "--show-dep", "neg.plk"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "d.plk\n");
}

// A module with many long names is listed whole, names byte for byte.
TEST_F(Listing, LargeTablesListedWhole) {
    ModuleContents module;
    std::string expected;
    // The names add up to a little over 1 MB of output, far more than a pipe usually holds at
    // once, so a write cut short would show.
    for (int i = 0; i < 20000; ++i) {
        module.exports.push_back("_export_" + std::string(40, 'x') + std::to_string(i));
        expected += module.exports.back() + "\n";
    }
    module.exports.push_back("_\xC3\xA9t\xC3\xA9");
    expected += module.exports.back() + "\n";
    write_bytes(dir.file("big.plk"), extended_module(module));
    RunResult r = list({"--show-exp", "big.plk"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
}

// Files that are no modules but endless (a device, a pipe fed without end) or huge (a sparse file
// of 2 GB) are read as far as a header, under a limit of address space far below their size:
// the listing and the import library both reject them with the message, not a memory failure.
TEST_F(Listing, EndlessAndHugeFilesCostOnlyTheirHeader) {
    ASSERT_EQ(symlink("/dev/zero", dir.file("zero.plk").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo.plk").c_str(), 0600), 0);
    std::ofstream(dir.file("sparse.plk")).close();
    // Truncating upwards sets the size without storing data. The shift is done in off_t because 2
    // << 30 does not fit a 32-bit int.
    ASSERT_EQ(truncate(dir.file("sparse.plk").c_str(), off_t{2} << 30), 0);
    struct Case {
        std::vector<std::string> args;
        std::string module;
    };
    const Case cases[] = {
        {{"--show-exp", "zero.plk"}, "zero.plk"},
        {{"--show-dep", "fifo.plk"}, "fifo.plk"},
        {{"--show-unres", "sparse.plk"}, "sparse.plk"},
        {{"-I", "imp.a", "zero.plk"}, "zero.plk"},
        {{"-I", "imp.a", "fifo.plk"}, "fifo.plk"},
        {{"-I", "imp.a", "sparse.plk"}, "sparse.plk"},
    };
    for (const Case& c : cases) {
        // The limit is in KiB, so 262144 is 256 MiB, an eighth of the sparse file. Where it cannot
        // be set, the peak memory check below still applies.
        std::string setup = address_space_can_be_limited ? "ulimit -v 262144\n" : "";
        // The writer must run in the background: opening a pipe for writing waits until the tool
        // opens it for reading. It ends once the reader is gone.
        if (c.module == "fifo.plk") setup += "yes > fifo.plk 2>/dev/null &\n";
        std::vector<std::string> argv = {"/bin/sh", "-c", setup + "exec \"$0\" \"$@\"",
                                         tool_binary()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunOptions options;
        options.cwd = dir.path();
        options.env["PLK_LD_LIBRARY_PATH"] = source_dir() + "/lib";
        RunResult r = run_program(argv, options);
        EXPECT_EQ(r.status, 254) << c.args[0] << " " << c.module;
        EXPECT_EQ(r.err, not_extended(c.module)) << c.args[0];
        EXPECT_LT(r.peak_kib, 64 * 1024) << c.args[0] << " " << c.module;
        // A refused module must not leave an import library behind.
        EXPECT_FALSE(dir.exists("imp.a"));
    }
}
