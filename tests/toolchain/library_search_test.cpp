// The archive a -l names, as the real linker finds it in the -L folders, is the input an output
// may not replace: for each arrangement the linker's own trace of the same link names the archive
// that the tool refuses, and the tool lets an output over a same-named archive elsewhere go on.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "testlib/toolchain.hpp"

using namespace plk::test;
namespace fs = std::filesystem;

TEST(LibrarySearch, TheArchiveRefusedIsTheOneTheLinkerReads) {
    PLK_REQUIRE_TOOLCHAIN();
    struct Case {
        std::string what;
        std::vector<std::string> words;  // after main.o
        std::string other;               // an archive of the same kind the linker does not read
    };
    const Case cases[] = {
        {"the first folder in their order", {"-LA", "-LB", "-ls"}, "B/libs.a"},
        {"a folder named after the -l", {"-ls", "-LB", "-LA"}, "A/libs.a"},
        {"long forms", {"--library-path=B", "--library", "s", "-L", "A"}, "A/libs.a"},
        {"-l:file", {"-L", "A", "-l", ":z.a", "-LB"}, "B/libs.a"},
        // A relocatable link looks for no import library of a DLL.
        {"no .dll.a", {"-LC", "-LA", "-ls"}, "C/libs.dll.a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string s = compile_text(dir.path(), "s.c", "int s_fn(void) { return 1; }\n");
        compile_text(dir.path(), "main.c", "int s_fn(void);\nint m(void) { return s_fn(); }\n");
        for (const char* folder : {"A", "B", "C"}) fs::create_directory(dir.file(folder));
        for (const char* archive : {"A/libs.a", "B/libs.a", "B/z.a", "C/libs.dll.a"})
            make_archive(dir.path(), archive, {s});

        std::vector<std::string> link = {"--oformat", "pe-i386", "-r", "-o", "traced.o", "main.o"};
        link.insert(link.end(), c.words.begin(), c.words.end());
        link.push_back("--trace");
        RunResult traced = run_cross("ld", link, dir.path());
        ASSERT_EQ(traced.status, 0) << traced.err;
        std::string read;  // the last line naming an archive
        std::istringstream lines(traced.out + traced.err);
        for (std::string line; std::getline(lines, line);)
            if (line.size() > 2 && line.compare(line.size() - 2, 2, ".a") == 0) read = line;
        ASSERT_FALSE(read.empty()) << traced.out << traced.err;
        EXPECT_NE(read, c.other);

        std::vector<std::string> args = {"-U", "-o", read, "main.o"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        RunResult refused = run_tool_with_toolchain(dir.path(), args);
        EXPECT_EQ(refused.status, 255) << read;
        EXPECT_NE(refused.err.find("output file `" + read + "' is also an input"),
                  std::string::npos)
            << refused.err;

        args[2] = c.other;
        RunResult built = run_tool_with_toolchain(dir.path(), args);
        EXPECT_EQ(built.status, 0) << c.other << ": " << built.err;
    }
}
