// The packages cpack makes of the install tree: the .deb describes itself as Debian expects, holds
// exactly the install tree (as the .tar.gz does), and its tool, unpacked into a scratch root,
// builds a real module there.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "testlib/toolchain.hpp"

using namespace plk::test;
namespace fs = std::filesystem;

namespace {

using Names = std::set<std::string>;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The regular files of a listing such as `dpkg-deb -c` or `tar tvzf` prints, with the first
// `strip` path components removed.
Names listed_files(const std::string& listing, int strip) {
    Names files;
    for (const std::string& line : lines_of(listing)) {
        if (line.empty() || line[0] != '-') continue;
        std::string path = line.substr(line.rfind(' ') + 1);
        for (int i = 0; i < strip; ++i) path.erase(0, path.find('/') + 1);
        files.insert(path);
    }
    return files;
}

class Package : public ::testing::Test {
  protected:
    void SetUp() override {
        PLK_REQUIRE_TOOLCHAIN();
        for (const char* program : {"cpack", "dpkg-deb", "dpkg-shlibdeps", "tar"})
            if (!on_path(program)) GTEST_SKIP() << program << " not installed";
        build_dir = fs::path(tool_binary()).parent_path().string();
        RunResult r = run_program({"cpack", "-G", "DEB;TGZ", "--config",
                                   build_dir + "/CPackConfig.cmake", "-B", dir.file("packages")});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        for (const auto& entry : fs::directory_iterator(dir.file("packages"))) {
            std::string name = entry.path().filename().string();
            if (name.ends_with(".deb")) deb = entry.path().string();
            if (name.ends_with(".tar.gz")) tarball = entry.path().string();
        }
        ASSERT_FALSE(deb.empty());
        ASSERT_FALSE(tarball.empty());
    }

    // "ruz3iva VERSION" as the built tool prints it.
    std::string tool_version() {
        RunResult r = run_tool_binary({"--version"});
        std::string first = r.out.substr(0, r.out.find('\n'));
        EXPECT_EQ(first.rfind("ruz3iva ", 0), 0u) << first;
        return first.substr(first.find(' ') + 1);
    }

    TempDir dir;
    std::string build_dir, deb, tarball;
};

}  // namespace

TEST_F(Package, DebianPackageDescribesItselfAndHoldsTheInstallTree) {
    RunResult info = run_program({"dpkg-deb", "-I", deb});
    ASSERT_EQ(info.status, 0) << info.err;
    std::map<std::string, std::string> fields;
    for (const std::string& line : lines_of(info.out)) {
        size_t colon = line.find(": ");
        if (line.size() > 1 && line[0] == ' ' && line[1] != ' ' && colon != std::string::npos)
            fields[line.substr(1, colon - 1)] = line.substr(colon + 2);
    }
    const std::string version = tool_version();
    EXPECT_EQ(fields["Package"], "ruz3iva");
    EXPECT_EQ(fields["Version"], version);
    EXPECT_EQ(fs::path(deb).filename().string().rfind("ruz3iva_" + version + "_", 0), 0u) << deb;
    EXPECT_EQ(fields["Section"], "devel");
    EXPECT_NE(fields["Maintainer"].find('<'), std::string::npos) << fields["Maintainer"];
    EXPECT_NE(fields["Description"].find("dynamically loadable modules"), std::string::npos);
    for (const char* library : {"libc6", "libstdc++6"})
        EXPECT_NE(fields["Depends"].find(library), std::string::npos) << fields["Depends"];
    for (const char* tool : {"binutils-mingw-w64-i686", "gcc-mingw-w64-i686", "g++-mingw-w64-i686"})
        EXPECT_NE(fields["Recommends"].find(tool), std::string::npos) << fields["Recommends"];

    // The same files as `cmake --install` puts into a prefix, under /usr, the tool executable.
    RunResult install = run_program({"cmake", "--install", build_dir, "--prefix", dir.file("p")});
    ASSERT_EQ(install.status, 0) << install.err;
    Names installed;
    for (const auto& entry : fs::recursive_directory_iterator(dir.file("p")))
        if (entry.is_regular_file())
            installed.insert(fs::relative(entry.path(), dir.file("p")).string());
    for (const char* file :
         {"bin/ruz3iva", "bin/zev3era", "bin/plkdump", "lib/plk.ld", "share/man/man1/ruz3iva.1.gz",
          "share/man/man1/zev3era.1.gz", "share/man/man1/plkdump.1.gz",
          "share/doc/ruz3iva/copyright", "share/doc/ruz3iva/changelog.gz",
          "lib/cmake/ruz3iva/ruz3ivaConfig.cmake", "lib/cmake/ruz3iva/ruz3ivaConfigVersion.cmake",
          "share/ruz3iva/cmake/PlkModule.cmake"})
        EXPECT_TRUE(installed.count(file)) << file;

    RunResult contents = run_program({"dpkg-deb", "-c", deb});
    ASSERT_EQ(contents.status, 0) << contents.err;
    EXPECT_EQ(listed_files(contents.out, 2), installed);  // ./usr/...
    for (const std::string& line : lines_of(contents.out)) {
        if (line.ends_with("./usr/bin/ruz3iva")) {
            EXPECT_EQ(line.rfind("-rwxr-xr-x root/root", 0), 0u) << line;
        }
    }

    RunResult tar = run_program({"tar", "tvzf", tarball});
    ASSERT_EQ(tar.status, 0) << tar.err;
    EXPECT_EQ(listed_files(tar.out, 1), installed);  // ruz3iva-<version>-<system>/...
}

// What a distribution asks of a package: lintian finds no error and no warning. (Its notes on
// this build's unneeded sections and the hardening of a build type other than Release are only
// information.)
TEST_F(Package, LintianFindsNoErrorOrWarning) {
    if (!on_path("lintian")) GTEST_SKIP() << "lintian not installed";
    RunResult r =
        run_program({"lintian", "--fail-on", "error,warning", "--no-tag-display-limit", deb});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("E: "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("W: "), std::string::npos) << r.out;
}

TEST_F(Package, ToolUnpackedFromTheDebBuildsARealModule) {
    std::string root = dir.file("root");
    RunResult unpack = run_program({"dpkg-deb", "-x", deb, root});
    ASSERT_EQ(unpack.status, 0) << unpack.err;
    std::string work = dir.file("work");
    fs::create_directory(work);
    std::string object = compile_source(work, source_dir() + "/examples/util.c");

    // Only what a user of the package sets: the package's folders and the tool chain.
    RunOptions user;
    user.cwd = work;
    user.clear_env = true;
    user.env["PATH"] = root + "/usr/bin:" + cross_tool_dir() + ":/usr/bin:/bin";
    user.env["ZVDIR"] = root + "/usr";
    user.env["PLK_LD"] = real_linker_setting();
    user.env["PLK_AS"] = cross_tool("as");
    user.env["PLK_AR"] = cross_tool("ar");
    RunResult version = run_program({root + "/usr/bin/ruz3iva", "--version"}, user);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("ruz3iva " + tool_version() + "\n", 0), 0u) << version.out;

    RunResult build = run_program(
        {root + "/usr/bin/ruz3iva", "-U", "-o", "util.plk", object, "-I", "libutil.a"}, user);
    ASSERT_EQ(build.status, 0) << build.out << build.err;
    RunResult exports = run_program({root + "/usr/bin/ruz3iva", "--show-exp", "util.plk"}, user);
    EXPECT_EQ(exports.status, 0) << exports.err;
    Names listed, defined;
    for (const std::string& line : lines_of(exports.out)) listed.insert(line);
    for (const NmSymbol& s : nm_symbols(object))
        if (s.type != 'U' && std::isupper(static_cast<unsigned char>(s.type)))
            defined.insert(s.name);
    EXPECT_EQ(listed, defined);
    Names library;
    for (const NmSymbol& s : nm_symbols(work + "/libutil.a"))
        if (s.type == 'T') library.insert(s.name);
    EXPECT_TRUE(library.count("_dlload_UTIL"));
    EXPECT_TRUE(library.count("_util_clamp"));
    // The package's plkdump, found on PATH, shows the module its tool built.
    RunResult dumped = run_program({"plkdump", "util.plk"}, user);
    EXPECT_EQ(dumped.status, 0) << dumped.err;
    EXPECT_EQ(dumped.out.rfind("util.plk: extended module\n", 0), 0u) << dumped.out;
    EXPECT_NE(dumped.out.find(" _util_clamp\n"), std::string::npos) << dumped.out;
    EXPECT_EQ(run_program({"plkdump", "--version"}, user)
                  .out.rfind("plkdump " + tool_version() + "\n", 0),
              0u);

    // The package's loader runs a module built by the package's tool.
    if (!PLK_WITH_RUNTIME) return;
    std::string twice = compile_text(work, "twice.c", "int twice(int x) { return 2 * x; }\n");
    RunResult module = run_program({root + "/usr/bin/ruz3iva", "-o", "twice.plk", twice}, user);
    ASSERT_EQ(module.status, 0) << module.err;
    RunResult ran = run_program({root + "/usr/bin/plkrun", "twice.plk", "_twice:21"}, user);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "42\n");
}
