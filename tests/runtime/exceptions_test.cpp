// C++ exceptions in modules built from real sources with the i686 tool chain and the tool, each
// module carrying the chain's C++ library: thrown in one object and caught in another whatever
// the order of the objects on the link, with cleanups on the way. Each module is loaded twice,
// at two addresses, the first copy inaccessible while the second runs (each copy's unwinder
// reads its own frames). An exception that leaves a module is its C++ library's to handle: the
// process ends as with an uncaught exception, whatever a C++ host's handlers around plk_call.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "runtime/runtime_programs.hpp"
#include "testlib/toolchain.hpp"

using namespace plk::test;

namespace {

struct Source {
    std::string name;
    std::string text;
};

// Every object begins with a function without handlers, so each object's first CIE is "zR",
// whatever comes later in it. Nothing here is an inline function or a template used by two
// objects, and the one type the module defines here is thrown by the only object that names it.
const Source thrower{"thrower.cpp", R"(
struct ModuleError {
    int code;
};
extern "C" int plain_twice(int x) { return 2 * x; }
int raise_error(int x) {
    if (x < 0) throw ModuleError{-x};
    if (x > 3) throw x * 2;
    return x + 100;
}
extern "C" int thrown_out(int x) { return raise_error(x); }
)"};
// A cleanup on the way: the guard's destructor runs while the exception passes.
const Source middle{"middle.cpp", R"(
int raise_error(int);
static int cleanups;
extern "C" int cleanup_count(void) { return cleanups; }
struct Guard {
    ~Guard() { ++cleanups; }
};
int guarded(int x) {
    Guard g;
    return raise_error(x) + 1;
}
extern "C" int guarded_out(int x) { return guarded(x); }
)"};
const Source catcher{"catcher.cpp", R"(
int guarded(int);
extern "C" int plain_add(int a, int b) { return a + b; }
extern "C" int catch_in_module(int x) {
    try {
        return guarded(x);
    } catch (int v) {
        return 2000 + v;
    } catch (...) {
        return 3000;
    }
}
)"};
const Source c_object{"plain.c", R"(
int catch_in_module(int);
int c_entry(int x) { return catch_in_module(x) + 1; }
)"};

// Caught in the module (a normal return, an int, the module's own type), the cleanups counted,
// in each copy.
const std::vector<std::string> calls = {"_plain_add:1:2",     "_catch_in_module:2",
                                        "_catch_in_module:5", "_catch_in_module:-3",
                                        "_cleanup_count",     "_plain_twice:21"};
const std::string results = "3\n103\n2010\n3000\n3\n42\n";

std::string both_copies(const std::string& lines) {
    return "copies: apart\n" + lines + "first copy\n" + lines;
}

class ModuleExceptions : public ::testing::Test {
  protected:
    void SetUp() override {
        PLK_REQUIRE_TOOLCHAIN();
        for (const Source* s : {&thrower, &middle, &catcher, &c_object})
            objects_.push_back(compile_text(dir_.path(), s->name, s->text, {"-O2"}));
    }

    // The module of `inputs` (object files or linker options) and the chain's C++ library,
    // built with -U.
    std::string build(const std::vector<std::string>& inputs) {
        std::vector<std::string> args{"-U", "-o", "m.plk"};
        args.insert(args.end(), inputs.begin(), inputs.end());
        for (const std::string& library : cxx_module_libraries()) args.push_back(library);
        RunResult r = run_tool_with_toolchain(dir_.path(), args);
        EXPECT_EQ(r.status, 0) << r.err;
        return dir_.file("m.plk");
    }

    TempDir dir_;
    std::vector<std::string> objects_;  // thrower, middle, catcher, the C object
};

TEST_F(ModuleExceptions, CaughtInTheModuleInEveryLinkOrder) {
    std::vector<std::string> order(objects_.begin(), objects_.begin() + 3);
    std::sort(order.begin(), order.end());
    do {
        for (bool c_last : {false, true}) {
            std::vector<std::string> inputs = order;
            if (c_last) inputs.push_back(objects_[3]);
            SCOPED_TRACE(testing::PrintToString(inputs));
            std::vector<std::string> args{"--twice", build(inputs)};
            args.insert(args.end(), calls.begin(), calls.end());
            if (c_last) args.push_back("_c_entry:5");
            RunResult r = run_probe(args);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, both_copies(results + (c_last ? "2011\n" : "")));
        }
    } while (std::next_permutation(order.begin(), order.end()));
}

// The handlers come from archive members, after the only object named on the command line: the
// linked table is what counts.
TEST_F(ModuleExceptions, HandlersFromArchiveMembers) {
    make_archive(dir_.path(), "libparts.a", {objects_[0], objects_[1], objects_[2]});
    std::string module = build({objects_[3], "-L.", "-lparts"});
    RunResult r = run_probe({"--twice", module, "_c_entry:2", "_c_entry:5", "_c_entry:-1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, both_copies("104\n2011\n3001\n"));
}

// A type the module defines, thrown in one object and caught by its type in another: each
// object carries a copy of its type information, of which the link keeps one.
TEST_F(ModuleExceptions, ModuleTypeCaughtInAnotherObjectInEitherOrder) {
    const std::string shared = "struct Shared { int code; };\n";
    const std::string a = compile_text(dir_.path(), "shared_thrower.cpp",
                                       shared +
                                           "int throw_shared(int x) {\n"
                                           "    if (x > 0) throw Shared{x};\n"
                                           "    return -x;\n"
                                           "}\n",
                                       {"-O2"});
    const std::string b = compile_text(dir_.path(), "shared_catcher.cpp",
                                       shared +
                                           "int throw_shared(int);\n"
                                           "extern \"C\" int catch_shared(int x) {\n"
                                           "    try { return throw_shared(x); }\n"
                                           "    catch (const Shared& s) { return 500 + s.code; }\n"
                                           "    catch (...) { return -1; }\n"
                                           "}\n",
                                       {"-O2"});
    for (const std::vector<std::string>& inputs :
         {std::vector<std::string>{a, b}, std::vector<std::string>{b, a}}) {
        SCOPED_TRACE(testing::PrintToString(inputs));
        RunResult r = run_probe({"--twice", build(inputs), "_catch_shared:7", "_catch_shared:-2"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, both_copies("507\n2\n"));
    }
}

// Thrown out of the module, directly and through a cleanup: the module's C++ library finds no
// handler in its own frames and ends the process as natively, the host's catch notwithstanding.
TEST_F(ModuleExceptions, ThrownOutOfTheModuleEndsTheProcess) {
    const std::string module = build({objects_[0], objects_[1], objects_[2]});
    for (const char* call : {"_thrown_out:7", "_guarded_out:-4"}) {
        SCOPED_TRACE(call);
        RunResult r = run_catching_host({module, "_plain_add:1:2", call, "_plain_add:3:4"});
        EXPECT_TRUE(r.signaled);
        EXPECT_EQ(r.status, 128 + SIGABRT);
        EXPECT_EQ(r.out, "copies: apart\n3\n");
        EXPECT_NE(r.err.find("terminate called after throwing an instance of "), std::string::npos)
            << r.err;
    }
}

}  // namespace
