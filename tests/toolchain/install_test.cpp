// The install tree: `cmake --install` into a fresh prefix gives a tool that finds its linker
// script through ZVDIR alone and builds a real module there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "testlib/file_text.hpp"
#include "testlib/toolchain.hpp"

using namespace plk::test;
namespace fs = std::filesystem;

namespace {

using Names = std::set<std::string>;

// Each test installs the existing build into a prefix of its own. The tests then look at the
// installed files or run the installed tool in the environment from user_environment.
class Install : public ::testing::Test {
  protected:
    void SetUp() override {
        PLK_REQUIRE_TOOLCHAIN();
        // A skip in SetUp also keeps the test body from running, so no test meets an empty prefix.
        if (!on_path("cmake")) GTEST_SKIP() << "cmake not installed";
        prefix = dir.file("prefix");
        // The tool lies at the top of its build folder.
        std::string build_dir = fs::path(tool_binary()).parent_path().string();
        // This only copies what has been built; it does not bring the build folder up to date.
        RunResult r = run_program({"cmake", "--install", build_dir, "--prefix", prefix});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }

    // Only what a user of the install tree sets: PATH, ZVDIR and the tool settings.
    RunOptions user_environment(const std::string& cwd) const {
        RunOptions options;
        options.cwd = cwd;
        // Without this, variables of the calling shell could help the tool and hide a setting that
        // a user would need.
        options.clear_env = true;
        // The prefix comes first so that the bare name ruz3iva means the installed program.
        options.env["PATH"] = prefix + "/bin:" + cross_tool_dir() + ":/usr/bin:/bin";
        // ZVDIR names the prefix itself; the linker script lies below it as lib/plk.ld.
        options.env["ZVDIR"] = prefix;
        options.env["PLK_LD"] = real_linker_setting();
        options.env["PLK_AS"] = cross_tool("as");
        options.env["PLK_AR"] = cross_tool("ar");
        return options;
    }

    TempDir dir;
    std::string prefix;
};

}  // namespace

TEST_F(Install, PutsToolScriptAndManualInTheirPlaces) {
    std::vector<std::string> programs = {"ruz3iva", "zev3era", "plkdump"};
    std::vector<std::string> pages = {"ruz3iva.1", "zev3era.1", "plkdump.1"};
    if (PLK_WITH_RUNTIME) {
        programs.push_back("plkrun");
        pages.push_back("plkrun.1");
        EXPECT_EQ(read_text(prefix + "/include/plk_loader.h"),
                  read_text(source_dir() + "/runtime/plk_loader.h"));
        EXPECT_TRUE(fs::exists(prefix + "/lib/ruz3iva/libplkloader.a"));
    }
    for (const std::string& program : programs) {
        struct stat st {};
        ASSERT_EQ(stat((prefix + "/bin/" + program).c_str(), &st), 0) << program;
        EXPECT_TRUE(st.st_mode & S_IXUSR) << program;
    }
    EXPECT_EQ(read_text(prefix + "/lib/plk.ld"), read_text(source_dir() + "/lib/plk.ld"));
    // The manual pages compressed, as distributions ship them.
    for (const std::string& page : pages) {
        RunResult text = run_program({"gzip", "-dc", prefix + "/share/man/man1/" + page + ".gz"});
        EXPECT_EQ(text.status, 0) << page << text.err;
        EXPECT_EQ(text.out, read_text(source_dir() + "/docs/" + page)) << page;
    }
    // The licence and the changelog in the documentation folder.
    const std::string copyright = read_text(prefix + "/share/doc/ruz3iva/copyright");
    EXPECT_EQ(copyright.rfind("Format: https://www.debian.org/doc/packaging-manuals/"
                              "copyright-format/1.0/\n",
                              0),
              0u)
        << copyright;
    for (const char* part : {"\nCopyright: 2026 the ruz3iva developers\n", "\nLicense: Expat\n",
                             "\n Permission is hereby granted, free of charge,",
                             "\n .\n THE SOFTWARE IS PROVIDED \"AS IS\""})
        EXPECT_NE(copyright.find(part), std::string::npos) << part;
    RunResult changelog = run_program({"gzip", "-dc", prefix + "/share/doc/ruz3iva/changelog.gz"});
    EXPECT_EQ(changelog.out, read_text(source_dir() + "/debian/changelog"));
    for (const char* helper :
         {"PlkModule.cmake", "PlkObjectSuffix.cmake", "i686-w64-mingw32.cmake"})
        EXPECT_EQ(read_text(prefix + "/share/ruz3iva/cmake/" + helper),
                  read_text(source_dir() + "/cmake/" + helper))
            << helper;

    // bash-completion loads a program's completion from the file of its name.
    for (const std::string& program : programs) {
        const std::string file = prefix + "/share/bash-completion/completions/" + program;
        RunResult complete =
            run_program({"bash", "-c", ". \"$0\" && complete -p " + program, file});
        EXPECT_EQ(complete.out, "complete -F _" + program + " " + program + "\n") << file;
    }

    if (on_path("man")) {
        RunResult man = run_program({"man", "-M", prefix + "/share/man", "-w", "ruz3iva"});
        EXPECT_EQ(man.status, 0) << man.err;
        EXPECT_EQ(man.out, prefix + "/share/man/man1/ruz3iva.1.gz\n");
    }
}

TEST_F(Install, BuildsAModuleWithOnlyZvdirPathAndToolSettings) {
    std::string work = dir.file("work");
    fs::create_directory(work);
    // The object is compiled outside the user environment, which has no setting for a compiler;
    // building the module and its import library must work without one.
    std::string object = compile_source(work, source_dir() + "/examples/util.c");

    RunResult build = run_program({"ruz3iva", "-U", "-o", "util.plk", object, "-I", "libutil.a"},
                                  user_environment(work));
    ASSERT_EQ(build.status, 0) << build.out << build.err;

    RunResult exports = run_program({"ruz3iva", "--show-exp", "util.plk"}, user_environment(work));
    EXPECT_EQ(exports.status, 0) << exports.err;
    Names listed, defined;
    // Each step takes the text up to the next newline: "_a\n_b\n" gives _a and _b. Text after the
    // last newline would be dropped.
    for (size_t start = 0, end; (end = exports.out.find('\n', start)) != std::string::npos;
         start = end + 1)
        listed.insert(exports.out.substr(start, end - start));
    // Upper-case letters other than U stand for defined global symbols, data included, so the
    // module must export exactly these.
    for (const NmSymbol& s : nm_symbols(object))
        if (s.type != 'U' && std::isupper(static_cast<unsigned char>(s.type)))
            defined.insert(s.name);
    EXPECT_EQ(listed, defined);
    RunResult unresolved =
        run_program({"ruz3iva", "--show-unres", "util.plk"}, user_environment(work));
    // The comparison is with the whole output, so a second unresolved name would fail the test.
    EXPECT_EQ(unresolved.out, "_host_log\n");

    Names members;
    for (const NmSymbol& s : nm_symbols(work + "/libutil.a"))
        if (s.type == 'T') members.insert(s.name);
    EXPECT_TRUE(members.count("_dlload_UTIL"));
    EXPECT_TRUE(members.count("_util_clamp"));
    // rfind with position 0 tests only the start of the name: "plk_tmp.o" gives 0, "util.plk"
    // gives npos.
    for (const auto& entry : fs::directory_iterator(work))
        EXPECT_NE(entry.path().filename().string().rfind("plk_tmp", 0), 0u) << entry.path();
}

// -Y finds the installed resolver on PATH: the cut-down PATH holds no build folder.
TEST_F(Install, AutoresolvedLibraryWithTheInstalledResolver) {
    std::string work = dir.file("work");
    fs::create_directory(work);
    std::string object = compile_source(work, source_dir() + "/examples/util.c");
    RunOptions options = user_environment(work);
    // The other tests need no compiler setting; -Y has C source to compile.
    options.env["PLK_CC"] = cross_tool("gcc");

    RunResult build =
        run_program({"ruz3iva", "-U", "-o", "util.plk", object, "-Y", "libutil.a"}, options);
    ASSERT_EQ(build.status, 0) << build.out << build.err;
    Names undefined, local;
    for (const NmSymbol& s : nm_symbols(work + "/libutil.a")) {
        if (s.type == 'U') undefined.insert(s.name);
        // Lower-case letters mark local symbols. The table and its registering function must be
        // local, so that two such libraries in one program do not clash over these names.
        if (s.type == 'r' || s.type == 't') local.insert(s.name);
    }
    // Unlike the -I library, this one refers to the module's own unresolved name and to a
    // registration function, both of which the program has to supply.
    EXPECT_TRUE(undefined.count("_host_log"));
    EXPECT_TRUE(undefined.count("_plk_register_symbols"));
    EXPECT_TRUE(local.count("_plk_symbols"));
    EXPECT_TRUE(local.count("_plk_register"));
}

// The environment file sets a shell up for the i686 chain from where the install tree lies, moved
// or not: with it alone (and the chain on PATH), the installed tool builds a module and an import
// library, and the toolchain file of the same install holds the same settings.
TEST_F(Install, EnvironmentFileSetsUpTheChainOfAMovedInstallTree) {
    const std::string moved = dir.file("moved");
    fs::rename(prefix, moved);
    std::string work = dir.file("work");
    fs::create_directory(work);
    std::string object = compile_source(work, source_dir() + "/examples/util.c");
    RunOptions bare;
    bare.cwd = work;
    bare.clear_env = true;
    bare.env["PATH"] = cross_tool_dir() + ":/usr/bin:/bin";
    // A stray library folder of another install would win over ZVDIR.
    bare.env["PLK_LD_LIBRARY_PATH"] = dir.file("elsewhere");
    const std::string file = moved + "/share/ruz3iva/i686-w64-mingw32.env";
    const std::string show =
        "printf '%s\\n' \"$ZVDIR\" \"${PATH%%:*}\" \"$PLK_LD\" \"$PLK_AS\" "
        "\"$PLK_AR\" \"$PLK_CC\" \"${PLK_LD_LIBRARY_PATH-unset}\"";
    const std::string settings = moved + "\n" + moved + "/bin\n" + real_linker_setting() + "\n" +
                                 cross_tool("as") + "\n" + cross_tool("ar") + "\n" +
                                 cross_tool("gcc") + "\nunset\n";

    RunResult sourced = run_program({"bash", "-c",
                                     ". \"$1\" && " + show +
                                         " && ruz3iva -U -o util.plk util.o -Y libutil.a && "
                                         "ruz3iva --show-unres util.plk",
                                     "bash", file},
                                    bare);
    ASSERT_EQ(sourced.status, 0) << sourced.out << sourced.err;
    EXPECT_EQ(sourced.out, settings + "_host_log\n");
    Names members;
    for (const NmSymbol& s : nm_symbols(work + "/libutil.a")) members.insert(s.name);
    EXPECT_TRUE(members.count("_dlload_UTIL"));
    EXPECT_TRUE(members.count("_plk_register_symbols"));

    // A shell that does not tell a read file its name: the prefix of the ruz3iva on PATH, and
    // without one a message and a failed `.`.
    RunOptions on_path = bare;
    on_path.env["PATH"] = moved + "/bin:" + *bare.env["PATH"];
    RunResult dash = run_program({"dash", "-c", ". \"$0\" && " + show, file}, on_path);
    EXPECT_EQ(dash.status, 0) << dash.err;
    EXPECT_EQ(dash.out, settings);
    // A PATH that holds no ruz3iva even where the package is installed in /usr/bin (the file
    // runs no outside program on the way to its message).
    RunOptions lost_tool = bare;
    lost_tool.env["PATH"] = work;
    RunResult lost = run_program({"/bin/dash", "-c", ". \"$0\" || echo failed", file}, lost_tool);
    EXPECT_EQ(lost.out, "failed\n");
    EXPECT_EQ(lost.err,
              "i686-w64-mingw32.env: cannot tell where ruz3iva is installed; set ZVDIR "
              "first\n");

    // The installed toolchain file's cache entries.
    fs::create_directory(dir.file("project"));
    std::ofstream(dir.file("project/CMakeLists.txt"))
        << "cmake_minimum_required(VERSION 3.20)\nproject(p C)\n";
    RunResult configured = run_program(
        {"cmake", "-S", dir.file("project"), "-B", dir.file("project-build"),
         "-DCMAKE_TOOLCHAIN_FILE=" + moved + "/share/ruz3iva/cmake/i686-w64-mingw32.cmake"});
    ASSERT_EQ(configured.status, 0) << configured.out << configured.err;
    const std::string cache = read_text(dir.file("project-build/CMakeCache.txt"));
    for (const std::string& entry :
         {"PLK_LD:STRING=" + real_linker_setting(), "PLK_AS:STRING=" + cross_tool("as"),
          "PLK_AR:STRING=" + cross_tool("ar"), "PLK_CC:STRING=" + cross_tool("gcc")})
        EXPECT_NE(cache.find("\n" + entry + "\n"), std::string::npos) << entry;
}

// The README's quick start, run as written by a user whose install is in $HOME/zv.
TEST(InstalledQuickStart, ReadmeCommandsRunAsWritten) {
    PLK_REQUIRE_TOOLCHAIN();
    if (!PLK_WITH_RUNTIME) GTEST_SKIP() << "built without plkrun";
    const std::string commands =
        readme_commands(". \"$HOME/zv/share/ruz3iva/i686-w64-mingw32.env\"\n");
    ASSERT_NE(commands, "") << "no block of the README starts with the environment file";

    TempDir dir;
    RunResult install =
        run_program({"cmake", "--install", fs::path(tool_binary()).parent_path().string(),
                     "--prefix", dir.file("home/zv")});
    ASSERT_EQ(install.status, 0) << install.err;
    fs::create_directory(dir.file("work"));
    RunOptions user;
    user.cwd = dir.file("work");
    user.clear_env = true;
    user.env["HOME"] = dir.file("home");
    user.env["PATH"] = cross_tool_dir() + ":/usr/bin:/bin";
    RunResult r = run_program({"bash", "-e", "-c", commands}, user);
    ASSERT_EQ(r.status, 0) << commands << r.out << r.err;
    EXPECT_EQ(r.out.rfind("_calc_add\ncalc.plk: extended module\n", 0), 0u) << r.out;
    EXPECT_TRUE(r.out.ends_with("\n5\n")) << r.out;
    EXPECT_TRUE(fs::exists(dir.file("work/libcalc.a")));
}
