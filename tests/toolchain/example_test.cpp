// scripts/example.sh, the README's main command: the example modules built from their sources with
// the real tool chain, judged against nm of the same objects and by linking a program with the
// import library.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "testlib/files.hpp"
#include "testlib/toolchain.hpp"

using namespace plk::test;

namespace {

using Names = std::set<std::string>;

struct ObjectNames {
    Names defined_globals;  // upper-case nm letters other than U
    Names undefined;
};

ObjectNames names_of(const std::vector<std::string>& objects) {
    ObjectNames result;
    for (const std::string& object : objects) {
        for (const NmSymbol& s : nm_symbols(object)) {
            if (s.type == 'U')
                result.undefined.insert(s.name);
            else if (std::isupper(static_cast<unsigned char>(s.type)))
                result.defined_globals.insert(s.name);
        }
    }
    return result;
}

Names with_prefix(const Names& names, const std::string& prefix) {
    Names result;
    for (const std::string& n : names)
        if (n.compare(0, prefix.size(), prefix) == 0) result.insert(n);
    return result;
}

class ExampleScript : public ::testing::Test {
  protected:
    void SetUp() override {
        PLK_REQUIRE_TOOLCHAIN();
        work = dir.file("work");
        RunOptions options;
        options.env["RUZ3IVA"] = tool_binary();
        result = run_program({"bash", source_dir() + "/scripts/example.sh", work}, options);
        ASSERT_EQ(result.status, 0) << result.out << result.err;
    }

    std::string in_work(const std::string& name) const { return work + "/" + name; }

    TempDir dir;
    std::string work;
    RunResult result;
};

}  // namespace

TEST_F(ExampleScript, BuildsTheModulesTheSourcesDescribe) {
    ObjectNames inputs = names_of({in_work("greet.o"), in_work("parse.o")});
    ParsedModule demo = parse_extended_module(read_file(in_work("demo.plk")));

    Names exports;
    for (const ParsedExport& e : demo.exports) exports.insert(e.name);
    EXPECT_EQ(exports, with_prefix(inputs.defined_globals, "_demo_"));
    EXPECT_EQ(exports.size(), demo.exports.size()) << "an export is listed twice";

    // Unresolved: the C functions the sources call and do not define (host, util.plk), and what
    // the C++ library the module carries needs of the C run time and the system. Never the C++
    // run time the sources call (the library defines it), but for the pure virtual call's
    // handler, which the library leaves to the loader.
    Names unresolved;
    for (const ParsedUnresolved& u : demo.unresolved) unresolved.insert(u.name);
    Names expected;
    for (const std::string& n : inputs.undefined)
        if (!inputs.defined_globals.count(n)) expected.insert(n);
    for (const char* n : {"_host_log", "_host_config", "_util_clamp", "_util_digits"}) {
        EXPECT_TRUE(expected.count(n)) << n << " is not called by the sources";
        EXPECT_TRUE(unresolved.count(n)) << n;
    }
    EXPECT_TRUE(expected.count("___cxa_throw"));
    for (const std::string& n : unresolved) {
        const bool cxx = n.starts_with("__Z") || n.starts_with("___cxa_") ||
                         n.starts_with("__Unwind_") || n.starts_with("___gxx_personality");
        EXPECT_TRUE(!cxx || n == "___cxa_pure_virtual") << n;
    }

    // Constructors, destructors and frame tables give start-up and shutdown routines.
    EXPECT_GE(demo.init_offset, 0);
    EXPECT_GE(demo.fini_offset, 0);
    EXPECT_EQ(demo.dependencies, std::vector<std::string>{"util.plk"});
    std::string description(demo.description.begin(), demo.description.end());
    EXPECT_EQ(description, std::string("example module: greetings and parsing") + '\0');

    ParsedModule util = parse_extended_module(read_file(in_work("util.plk")));
    Names util_exports;
    for (const ParsedExport& e : util.exports) util_exports.insert(e.name);
    EXPECT_EQ(util_exports, names_of({in_work("util.o")}).defined_globals);
    EXPECT_LT(util.section_file_size, util.section_size) << "util_calls is uninitialised data";

    for (const auto& entry : std::filesystem::directory_iterator(work))
        EXPECT_NE(entry.path().filename().string().rfind("plk_tmp", 0), 0u) << entry.path();
}

TEST_F(ExampleScript, PrintsWhatItDidAndTheListings) {
    for (const char* command :
         {" --show-exp demo.plk\n", " --show-unres demo.plk\n", " --show-dep demo.plk\n",
          " -I libdemo.a\n", " -I libutil.a\n", "/plkdump demo.plk\ndemo.plk: extended module\n"})
        EXPECT_NE(result.out.find(command), std::string::npos) << command;
    // The routines' offsets as plkdump reads them from the header.
    ParsedModule demo = parse_extended_module(read_file(in_work("demo.plk")));
    char routines[64];
    std::snprintf(routines, sizeof routines, "\n_init at 0x%08x, _fini at 0x%08x\n",
                  static_cast<uint32_t>(demo.init_offset), static_cast<uint32_t>(demo.fini_offset));
    EXPECT_NE(result.out.find(routines), std::string::npos) << routines;
    for (const char* line :
         {"\n_demo_greet\n", "\n_demo_parse\n", "\n_host_log\n", "\nutil.plk\n", "_dlload_DEMO\n"})
        EXPECT_NE(result.out.find(line), std::string::npos) << line;
    EXPECT_EQ(result.err, "");
}

// gdb stops inside the module built with -g, by the function's name, with its arguments and line,
// and finish brings back what the function returns.
TEST_F(ExampleScript, ShowsAGdbSessionInsideAModule) {
    if (!PLK_WITH_RUNTIME || !on_path("gdb")) GTEST_SKIP() << "no plkrun or no gdb";
    for (const char* line : {"Breakpoint 1, util_clamp (value=50, low=0, high=10) at ",
                             "util.c:10\n", "in plk_call ()", "Value returned is $1 = 10\n"})
        EXPECT_NE(result.out.find(line), std::string::npos) << line << result.out;
}

// The modules' functions run on this machine through plkrun: util.plk's directly, demo.plk's
// (linked for trying with util.plk's import library) with its start-up and shutdown code around.
TEST_F(ExampleScript, RunsTheModulesThroughTheLoader) {
    for (const char* lines : {"\n10\n0\n7\n",
                              "host_config: volume -> 5\nhost_log: demo: loaded\n"
                              "host_log: demo: registry ready\nhost_log: hello\n"
                              "host_log: (none)\n1\nhost_log: hello\nhost_log: (none)\n2\n0\n"
                              "host_log: demo: unloaded\nhost_log: demo: registry closed\n"})
        EXPECT_NE(result.out.find(lines), std::string::npos) << lines << result.out;
}

// The demo module built with its objects in the other order runs as the script's does: its C++
// objects' inline functions, templates and frames are bound and registered whatever the order.
TEST_F(ExampleScript, DemoModuleInEitherOrderOfItsObjects) {
    const std::string plkrun =
        tool_binary().substr(0, tool_binary().rfind('/')) + "/runtime/plkrun";
    if (::access(plkrun.c_str(), X_OK) != 0) GTEST_SKIP() << "no runner built beside the tool";
    std::string outputs[2];
    const char* orders[2][2] = {{"greet.o", "parse.o"}, {"parse.o", "greet.o"}};
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(orders[k][0]);
        const std::string module = "demo_order" + std::to_string(k) + ".plk";
        // As the script's: __freeres exported too, so that the C++ library's pool goes at unload.
        std::vector<std::string> args{
            "-U", "-E",   "_demo_",     "-E",         "__ZN9__gnu_cxx9__freeres",
            "-o", module, orders[k][0], orders[k][1], "libutil.a"};
        for (const std::string& library : cxx_module_libraries()) args.push_back(library);
        RunResult built = run_tool_with_toolchain(work, args);
        ASSERT_EQ(built.status, 0) << built.err;
        RunOptions options;
        options.cwd = work;
        options.env["LD_PRELOAD"] = in_work("libhost.so");
        // A runner built with AddressSanitizer (the sanitizer build) wants its run time first;
        // the preloaded host comes before it, which is harmless here, as in the script.
        options.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
        RunResult run = run_program(
            {plkrun, module, "_demo_greet:0", "_demo_greet:0", "_demo_parsed_count"}, options);
        ASSERT_EQ(run.status, 0) << run.err;
        outputs[k] = run.out;
    }
    EXPECT_NE(outputs[0].find("host_log: hello\n"), std::string::npos) << outputs[0];
    // The constructors of the two objects run in the order of the objects; all else is alike.
    auto lines = [](const std::string& text) {
        std::vector<std::string> all;
        for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            all.push_back(text.substr(at, end - at));
        std::sort(all.begin(), all.end());
        return all;
    };
    EXPECT_EQ(lines(outputs[1]), lines(outputs[0]));
    EXPECT_EQ(outputs[1].substr(outputs[1].find("host_log: hello")),
              outputs[0].substr(outputs[0].find("host_log: hello")));
}

TEST_F(ExampleScript, ImportLibraryLinksIntoAProgram) {
    // The run-time loader is not part of this system; the program brings stand-ins for it.
    std::string host = write_source(work, "host.c", R"(
int demo_greet(const char *who);
int demo_parse(const char *text);
int dlstatbind(void *name, void *handle, void *stubs, void *symbols) { return 0; }
int dlstatunbind(void *name, void *handle, void *stubs, void *symbols, void *load) { return 0; }
int main(void) { return demo_greet("you") + demo_parse("1,2"); }
)");
    RunResult link = run_cross("gcc", {"-o", "host.exe", host, "libdemo.a"}, work);
    ASSERT_EQ(link.status, 0) << link.err;
    Names text;
    for (const NmSymbol& s : nm_symbols(in_work("host.exe")))
        if (s.type == 'T') text.insert(s.name);
    for (const char* stub : {"_demo_greet", "_demo_parse", "_dlload_DEMO", "_dlunload_DEMO"})
        EXPECT_TRUE(text.count(stub)) << stub;
}
