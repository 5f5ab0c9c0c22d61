// The Debian source package: dpkg-buildpackage builds it in a clean copy of the source tree (its
// tests left to the test suite), lintian finds no error or warning in the source package or in
// either binary package, the two packages hold the install tree between them with the 32-bit
// run-time part apart from the tool, and what they install builds and runs a real module.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "testlib/file_text.hpp"
#include "testlib/toolchain.hpp"

using namespace plk::test;
namespace fs = std::filesystem;

namespace {

using Names = std::set<std::string>;

// The newlines are removed, empty lines are kept, and a newline at the end adds no further line:
// "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// CMake's per-build-type target file (ruz3ivaTargets-none.cmake) under one name for any type.
std::string any_build_type(const std::string& path) {
    return std::regex_replace(path, std::regex("Targets-[a-z]+\\.cmake$"), "Targets-TYPE.cmake");
}

// The regular files under `top` that a `dpkg-deb -c` listing names, without the leading
// "./top/".
Names packaged_files(const std::string& deb, const std::string& top = "usr") {
    RunResult listing = run_program({"dpkg-deb", "-c", deb});
    EXPECT_EQ(listing.status, 0) << listing.err;
    const std::string folder = " ./" + top + "/";
    Names files;
    for (const std::string& line : lines_of(listing.out))
        if (size_t at = line.rfind(folder); !line.empty() && line[0] == '-' && at != line.npos)
            files.insert(any_build_type(line.substr(at + folder.size())));
    return files;
}

std::string control_field(const std::string& deb, const std::string& field) {
    RunResult r = run_program({"dpkg-deb", "-f", deb, field});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
}

// The source tree as a clean checkout has it: no build folders, no repository.
void copy_source_tree(const std::string& to) {
    fs::create_directories(to);
    for (const auto& entry : fs::directory_iterator(source_dir())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("build", 0) == 0 || name == ".git" || name.rfind("obj-", 0) == 0) continue;
        fs::copy(entry.path(), to + "/" + name,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
}

}  // namespace

TEST(DebianPackage, BuildsTwoLintianCleanPackagesThatHoldTheInstallTree) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the packages' programs are built apart from this sanitized build";
#endif
    PLK_REQUIRE_TOOLCHAIN();
    // dpkg-buildpackage sets it for the build it runs, whose tests these are then.
    if (std::getenv("DEB_RULES_REQUIRES_ROOT"))
        GTEST_SKIP() << "run by a package build: no package is built inside it";
    for (const char* program : {"dpkg-buildpackage", "dpkg-source", "dh", "dpkg-deb"})
        if (!on_path(program)) GTEST_SKIP() << program << " not installed";
    TempDir dir;
    const std::string tree = dir.file("ruz3iva");
    copy_source_tree(tree);
    RunOptions in_parent;
    in_parent.cwd = dir.path();
    RunResult source = run_program({"dpkg-source", "-b", "ruz3iva"}, in_parent);
    ASSERT_EQ(source.status, 0) << source.out << source.err;

    // Cheap enough for a test: the programs alone, on two cores.
    RunOptions build_options;
    build_options.cwd = tree;
    build_options.env["DEB_BUILD_OPTIONS"] = "nocheck parallel=2";
    RunResult built =
        run_program({"dpkg-buildpackage", "-us", "-uc", "-b", "-Pnocheck"}, build_options);
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    std::string dsc, tool_deb, runtime_deb;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".dsc")) dsc = entry.path();
        if (name.rfind("ruz3iva_", 0) == 0 && name.ends_with(".deb")) tool_deb = entry.path();
        if (name.rfind("ruz3iva-plkrun_", 0) == 0 && name.ends_with(".deb"))
            runtime_deb = entry.path();
    }
    ASSERT_FALSE(dsc.empty());
    ASSERT_FALSE(tool_deb.empty());
    ASSERT_FALSE(runtime_deb.empty());

    if (on_path("lintian")) {
        RunResult lint = run_program({"lintian", "--fail-on", "error,warning", "--pedantic",
                                      "--tag-display-limit", "0", dsc, tool_deb, runtime_deb});
        EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
        for (const std::string& line : lines_of(lint.out))
            EXPECT_TRUE(line.rfind("E: ", 0) != 0 && line.rfind("W: ", 0) != 0) << line;
    }

    // The tool pulls in no 32-bit library; the run-time part does, and the two are versioned
    // as the project is.
    RunResult version = run_tool_binary({"--version"});
    const std::string tool_version = lines_of(version.out).at(0).substr(8);  // "ruz3iva X"
    for (const std::string& deb : {tool_deb, runtime_deb})
        EXPECT_EQ(control_field(deb, "Version"), tool_version) << deb;
    const std::string tool_depends = control_field(tool_deb, "Depends");
    for (const char* library : {"i386", "lib32"})
        EXPECT_EQ(tool_depends.find(library), std::string::npos) << tool_depends;
    // The distribution's shared C++ library, not a copy linked into each program.
    EXPECT_NE(tool_depends.find("libstdc++6"), std::string::npos) << tool_depends;
    EXPECT_NE(control_field(runtime_deb, "Depends").find("libc6-i386"), std::string::npos);
    EXPECT_NE(control_field(tool_deb, "Recommends").find("binutils-mingw-w64-i686"),
              std::string::npos);

    // Between them, every file of the install tree under /usr (each package with its own
    // copyright file and changelog), the 32-bit ones in the run-time package.
    const std::string prefix = dir.file("installed/usr");
    RunOptions staged;
    staged.env["DESTDIR"] = dir.file("installed");
    RunResult install = run_program(
        {"cmake", "--install", fs::path(tool_binary()).parent_path().string(), "--prefix", "/usr"},
        staged);
    ASSERT_EQ(install.status, 0) << install.err;
    Names installed;
    for (const auto& entry : fs::recursive_directory_iterator(prefix))
        if (entry.is_regular_file())
            installed.insert(any_build_type(fs::relative(entry.path(), prefix)));
    const Names tool_files = packaged_files(tool_deb), runtime_files = packaged_files(runtime_deb);
    Names packaged;
    for (const Names* files : {&tool_files, &runtime_files})
        for (const std::string& file : *files)
            if (file.rfind("share/doc/ruz3iva-plkrun/", 0) != 0) packaged.insert(file);
    EXPECT_EQ(packaged, installed);
    // gdb's auto-load file of plkrun is named after the prefix, /usr here.
    for (const char* file :
         {"bin/plkrun", "lib/ruz3iva/libplkloader.a", "include/plk_loader.h",
          "share/pkgconfig/ruz3iva-plkloader.pc", "share/gdb/auto-load/usr/bin/plkrun-gdb.py"})
        EXPECT_TRUE(runtime_files.count(file)) << file;
    for (const std::string& file : tool_files) EXPECT_FALSE(runtime_files.count(file)) << file;
    // gdb reads the extension in the packaged plkrun's .debug_gdb_scripts without a warning: the
    // run-time package puts that program on gdb's safe path, and nothing else goes outside /usr.
    EXPECT_EQ(packaged_files(tool_deb, "etc"), Names{});
    EXPECT_EQ(packaged_files(runtime_deb, "etc"), Names{"gdb/gdbinit.d/ruz3iva-plkrun.gdb"});
    // The package's copyright file is the one the install tree has.
    EXPECT_EQ(read_text(source_dir() + "/debian/copyright"),
              read_text(prefix + "/share/doc/ruz3iva/copyright"));

    // Unpacked into a scratch root: the environment file sets a shell up, the tool builds a real
    // module, plkdump shows it and plkrun runs it.
    const std::string root = dir.file("root");
    for (const std::string& deb : {tool_deb, runtime_deb})
        ASSERT_EQ(run_program({"dpkg-deb", "-x", deb, root}).status, 0) << deb;
    if (on_path("gdb")) {
        RunResult safe = run_program({"gdb", "-batch", "-nx", "-x",
                                      root + "/etc/gdb/gdbinit.d/ruz3iva-plkrun.gdb", "-ex",
                                      "show auto-load safe-path"});
        EXPECT_EQ(safe.status, 0) << safe.err;
        EXPECT_EQ(safe.err, "");
        EXPECT_NE(safe.out.find(":/usr/bin/plkrun"), std::string::npos) << safe.out;
    }
    const std::string work = dir.file("work");
    fs::create_directory(work);
    compile_text(work, "twice.c", "int twice(int x) { return 2 * x; }\n");
    RunOptions user;
    user.cwd = work;
    user.clear_env = true;
    user.env["PATH"] = cross_tool_dir() + ":/usr/bin:/bin";
    RunResult ran = run_program({"bash", "-ec",
                                 ". \"$0\"\nruz3iva -o twice.plk twice.o\nplkdump twice.plk\n"
                                 "plkrun twice.plk _twice:21",
                                 root + "/usr/share/ruz3iva/i686-w64-mingw32.env"},
                                user);
    ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
    EXPECT_EQ(ran.out.rfind("twice.plk: extended module\n", 0), 0u) << ran.out;
    EXPECT_TRUE(ran.out.ends_with("\n42\n")) << ran.out;
}
