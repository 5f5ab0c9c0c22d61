// What the final link would bind, the module binds: C++ inline functions and templates used in
// several objects (ld -r keeps one copy and an undefined twin of it), and weak definitions. Built
// by the i686 chain in every order of the objects, loaded twice (the first copy inaccessible
// while the second runs) and run.
#include <gtest/gtest.h>

#include <algorithm>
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

// An inline function and templates of the standard library that each object carries a copy of.
const std::string shared_header = R"(
#include <vector>
inline __attribute__((noinline)) int twice(int x) { return 2 * x; }
template <typename T> __attribute__((noinline)) T total(const std::vector<T>& v) {
    T sum = 0;
    for (const T& x : v) sum += x;
    return sum;
}
)";

const std::vector<Source> cxx_objects = {
    {"first.cpp", shared_header + R"(
extern "C" int first(int n) {
    std::vector<int> v;
    for (int i = 1; i <= n; ++i) v.push_back(twice(i));
    return total(v);
})"},
    {"second.cpp", shared_header + R"(
extern "C" int second(int n) {
    std::vector<int> v(n, 3);
    v.push_back(twice(n));
    return total(v) + static_cast<int>(v.size());
})"},
    {"third.cpp", shared_header + R"(
extern "C" int third(int n) {
    std::vector<long long> v;
    v.push_back(n);
    v.push_back(twice(n));
    return static_cast<int>(total(v)) + twice(100);
})"},
};

const Source weak_hook{"weak.c", R"(
__attribute__((weak)) int hook(int x) { return x + 100; }
int call_hook(int x) { return hook(x) * 2; }
)"};
const Source strong_hook{"strong.c", "int hook(int x) { return x + 200; }\n"};

class CxxSymbols : public ::testing::Test {
  protected:
    void SetUp() override { PLK_REQUIRE_TOOLCHAIN(); }

    std::string object(const Source& source, const std::vector<std::string>& flags) {
        return compile_text(dir_.path(), source.name, source.text, flags);
    }

    // The module of `objects` in that order; `extra` words before them.
    RunResult build(const std::string& module, const std::vector<std::string>& objects,
                    const std::vector<std::string>& extra = {"-U"}) {
        std::vector<std::string> args = extra;
        args.insert(args.end(), {"-o", module});
        args.insert(args.end(), objects.begin(), objects.end());
        return run_tool_with_toolchain(dir_.path(), args);
    }

    std::string listing(const std::string& option, const std::string& module) {
        return run_tool_with_toolchain(dir_.path(), {option, module}).out;
    }

    // Both copies compute `results` for `calls`.
    static std::string twice(const std::string& results) {
        return "copies: apart\n" + results + "first copy\n" + results;
    }

    TempDir dir_;
};

TEST_F(CxxSymbols, InlineFunctionsAndTemplatesInEveryOrder) {
    for (const std::vector<std::string>& flags :
         {std::vector<std::string>{"-O2"}, {"-O0"}, {"-O2", "-ffunction-sections"}}) {
        SCOPED_TRACE(testing::PrintToString(flags));
        std::vector<std::string> objects;
        for (const Source& s : cxx_objects) objects.push_back(object(s, flags));
        std::sort(objects.begin(), objects.end());
        do {
            SCOPED_TRACE(testing::PrintToString(objects));
            // The module carries the chain's C++ library (operator new, the vectors' errors).
            std::vector<std::string> inputs = objects;
            for (const std::string& library : cxx_module_libraries()) inputs.push_back(library);
            RunResult built = build("cxx.plk", inputs);
            ASSERT_EQ(built.status, 0) << built.err;
            EXPECT_EQ(built.err, "");
            // Nothing the module defines is left to the loader.
            const std::string unresolved = listing("--show-unres", dir_.file("cxx.plk"));
            EXPECT_EQ(unresolved.find("twice"), std::string::npos) << unresolved;
            EXPECT_EQ(unresolved.find("total"), std::string::npos) << unresolved;
            EXPECT_EQ(unresolved.find("_M_realloc_insert"), std::string::npos) << unresolved;
            RunResult r =
                run_probe({"--twice", dir_.file("cxx.plk"), "_first:4", "_second:2", "_third:5"});
            EXPECT_EQ(r.status, 0) << r.err;
            // 2+4+6+8; 3+3+4 and 3 elements; 5+10 and 200.
            EXPECT_EQ(r.out, twice("20\n13\n215\n"));
        } while (std::next_permutation(objects.begin(), objects.end()));
    }
}

// Two objects that share an inline function and need nothing else: the module needs nothing of
// the loader and builds without -U, as the chain's own DLL link of them does.
TEST_F(CxxSymbols, SharedInlineFunctionNeedsNoUnresolvedSymbols) {
    const std::string text = R"(
inline __attribute__((noinline)) int twice(int x) { return 2 * x; }
extern "C" int NAME(int x) { return twice(x) + OFFSET; }
)";
    const std::vector<std::string> flags = {"-O2", "-fno-exceptions",
                                            "-fno-asynchronous-unwind-tables"};
    std::string a =
        object({"a.cpp", text}, {flags[0], flags[1], flags[2], "-DNAME=from_a", "-DOFFSET=1"});
    std::string b =
        object({"b.cpp", text}, {flags[0], flags[1], flags[2], "-DNAME=from_b", "-DOFFSET=2"});
    RunResult built = build("ab.plk", {a, b}, {});
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(listing("--show-exp", dir_.file("ab.plk")), "__Z5twicei\n_from_a\n_from_b\n");
    EXPECT_EQ(listing("--show-unres", dir_.file("ab.plk")), "");
    RunResult r = run_probe({"--twice", dir_.file("ab.plk"), "_from_a:5", "_from_b:5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, twice("11\n12\n"));
}

// A weak definition binds to its default unless a strong one is linked, whichever comes first;
// the assembler's .weak. helpers are never exported.
TEST_F(CxxSymbols, WeakHookWithAndWithoutAStrongDefinition) {
    struct Case {
        std::string what;
        std::vector<Source> sources;
        std::string results;  // _hook:1, then _call_hook:1
    };
    const std::vector<Case> cases = {
        {"weak only", {weak_hook}, "101\n202\n"},
        {"weak first", {weak_hook, strong_hook}, "201\n402\n"},
        {"strong first", {strong_hook, weak_hook}, "201\n402\n"},
    };
    for (const std::vector<std::string>& flags :
         {std::vector<std::string>{"-O2"}, {"-O0", "-fno-asynchronous-unwind-tables"}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what + " " + testing::PrintToString(flags));
            std::vector<std::string> objects;
            for (const Source& s : c.sources) objects.push_back(object(s, flags));
            RunResult built = build("hook.plk", objects, {});
            ASSERT_EQ(built.status, 0) << built.err;
            EXPECT_EQ(built.err, "");
            // In table order, which follows the objects'.
            std::string exports = listing("--show-exp", dir_.file("hook.plk"));
            EXPECT_TRUE(exports == "_call_hook\n_hook\n" || exports == "_hook\n_call_hook\n")
                << exports;
            EXPECT_EQ(listing("--show-unres", dir_.file("hook.plk")), "");
            RunResult r = run_probe({"--twice", dir_.file("hook.plk"), "_hook:1", "_call_hook:1"});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, twice(c.results));
        }
    }
}

// A weak reference that nothing defines stays an unresolved symbol under its own name, and its
// absolute helper draws no warning.
TEST_F(CxxSymbols, WeakReferenceWithoutDefinitionStaysUnresolved) {
    const Source maybe{"maybe.c", R"(
extern __attribute__((weak)) int maybe(int);
int call_maybe(int x) { return maybe ? maybe(x) : -1; }
)"};
    RunResult built = build("maybe.plk", {object(maybe, {"-O2"})});
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(built.err, "");
    EXPECT_EQ(listing("--show-exp", dir_.file("maybe.plk")), "_call_maybe\n");
    EXPECT_EQ(listing("--show-unres", dir_.file("maybe.plk")), "_maybe\n");
    RunResult refused = build("maybe.plk", {object(maybe, {"-O2"})}, {});
    EXPECT_EQ(refused.status, 253);
    EXPECT_TRUE(refused.err.ends_with(": unresolved symbol `_maybe'\n")) << refused.err;
}

}  // namespace
