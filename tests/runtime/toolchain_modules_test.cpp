// Modules built from real C and C++ sources with the i686 tool chain and the tool, then run by
// the loader on this machine: each loaded twice, the first copy made inaccessible while the
// second runs, and what their code computes checked in both copies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/runtime_programs.hpp"
#include "testlib/toolchain.hpp"

using namespace plk::test;

namespace {

struct Source {
    std::string name;  // .c, .cpp or .s
    std::string text;
};

// Two objects calling each other and the host (loader_probe's triple and data), with tables of
// data and function pointers, a switch made into a jump table, strings, statics, initialised and
// uninitialised data and a common symbol (defined in both objects with COMMON_TOO).
const Source c_first{"first.c", R"(
extern int triple(int);
extern int data[4];
extern int b_counter, b_value;
extern const char b_text[];
int b_scale(int);
int shared_common;
static int a_static = 3;
static int a_zero[16];
static const char* const words[] = {"zero", "one", "two", "three"};
static int* const cells[] = {&b_value, &a_static, &shared_common};
static int add1(int x) { return x + 1; }
static int twice(int x) { return 2 * x; }
static int (*const ops[])(int) = {add1, twice, b_scale, triple};
int a_call(int x) { return b_scale(x) + triple(x); }
int a_host_data(int i) { return data[i & 3]; }
int a_string(int i) { return words[i & 3][1] + b_text[i % 6]; }
int a_cells(int i) { return *cells[i % 3]; }
int a_op(int i, int x) { return ops[i & 3](x); }
int a_switch(int k, int x) {
    switch (k) {
        case 0: return add1(x); case 1: return twice(x) * 3; case 2: return x ^ 0x55;
        case 3: return b_scale(x); case 4: return -x; case 5: return x << 3;
        case 6: return triple(x); case 7: return x % 7;
        default: return -1;
    }
}
int a_bump(void) { ++a_zero[5]; ++b_counter; return a_zero[5] * 100 + b_counter; }
int a_common(int v) { shared_common += v; return shared_common; }
)"};
const Source c_second{"second.c", R"(
int b_counter;
int b_value = 40;
const char b_text[] = "module";
#ifdef COMMON_TOO
int shared_common;
#endif
int b_scale(int x) { return x * b_value; }
)"};

// A frame table that begins with a plain CIE (no augmentation), which the frame check does not
// pass: the module gets start-up and shutdown objects 2 or 3, which register the frames with the
// host's unwinder. Its FDE describes _plain_answer.
const Source plain_cie{"plain_cie.s", R"(
	.text
	.globl	_plain_answer
_plain_answer:
	movl	$42, %eax
	ret
	.section	.eh_frame,"dr"
Lcie:
	.long	Lcie_end - Lcie_start
Lcie_start:
	.long	0
	.byte	1
	.asciz	""
	.uleb128 1
	.sleb128 -4
	.byte	8
	.byte	0x0c, 4, 4
	.byte	0x88, 1
	.balign	4, 0
Lcie_end:
	.long	Lfde_end - Lfde_start
Lfde_start:
	.long	Lfde_start - Lcie
	.long	_plain_answer
	.long	6
	.balign	4, 0
Lfde_end:
)"};

const Source c_constructor{"ctor.c", R"(
extern void record(int);
static int state;
__attribute__((constructor)) static void start(void) { state = 7; record(1); }
__attribute__((destructor)) static void stop(void) { record(2); }
int ctor_state(void) { return state; }
)"};

class ToolchainModules : public ::testing::Test {
  protected:
    void SetUp() override { PLK_REQUIRE_TOOLCHAIN(); }

    // Compiles or assembles the sources and builds `module` from their objects (and `extra`
    // inputs) with -U; throws with the tools' messages when a step fails.
    std::string build(const std::string& module, const std::vector<Source>& sources,
                      const std::vector<std::string>& flags,
                      const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{"-U", "-o", module};
        for (const Source& s : sources) {
            std::string object = s.name.ends_with(".s")
                                     ? assemble_text(dir_.path(), s.name, s.text)
                                     : compile_text(dir_.path(), s.name, s.text, flags);
            args.push_back(object);
        }
        args.insert(args.end(), extra.begin(), extra.end());
        RunResult r = run_tool_with_toolchain(dir_.path(), args);
        if (r.status != 0) throw std::runtime_error("ruz3iva: " + r.err);
        return dir_.file(module);
    }

    // The probe's output for a module loaded twice: the lines of both loads, then `calls` run in
    // the second copy (the first inaccessible) and its unloading, then in the first.
    static std::string twice(const std::string& calls, const std::string& load = "",
                             const std::string& unload = "") {
        return load + load + "copies: apart\n" + calls + unload + "first copy\n" + calls + unload;
    }

    TempDir dir_;
};

TEST_F(ToolchainModules, CObjectsAtEveryOptimisation) {
    const std::vector<std::string> calls = {
        "_a_call:5",      "_a_host_data:2", "_a_string:2",    "_a_cells:0",     "_a_cells:1",
        "_a_op:0:5",      "_a_op:1:5",      "_a_op:2:5",      "_a_op:3:5",      "_a_switch:0:10",
        "_a_switch:1:10", "_a_switch:2:10", "_a_switch:3:10", "_a_switch:4:10", "_a_switch:5:10",
        "_a_switch:6:10", "_a_switch:7:10", "_a_switch:9:10", "_a_bump",        "_a_bump",
        "_a_common:5",    "_a_cells:2"};
    // 200 + 15; data[2]; 'w' + 'd'; b_value, a_static; add1, twice, b_scale, triple; the switch;
    // fresh uninitialised data in each copy; the common symbol, also through the table.
    const std::string results =
        "215\n3\n219\n40\n3\n6\n10\n200\n15\n11\n60\n95\n400\n-10\n80\n30\n3\n-1\n101\n202\n5\n5\n";
    const std::vector<std::vector<std::string>> variants = {
        {"-O0"},
        {"-O2"},
        {"-O2", "-ffunction-sections", "-fdata-sections"},
        {"-O2", "-fcommon", "-DCOMMON_TOO"},
    };
    for (const std::vector<std::string>& flags : variants) {
        SCOPED_TRACE(testing::PrintToString(flags));
        std::string module = build("c.plk", {c_first, c_second}, flags);
        std::vector<std::string> args{"--twice", module};
        args.insert(args.end(), calls.begin(), calls.end());
        RunResult r = run_probe(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, twice(results));
    }
}

TEST_F(ToolchainModules, CConstructorsAndDestructors) {
    std::string module = build("ctor.plk", {c_constructor}, {"-O2"});
    RunResult r = run_probe({"--twice", module, "_ctor_state"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, twice("7\n", "record 1\n", "record 2\n"));
}

// Global objects: constructed by _init, destroyed through atexit, which the loader runs at
// unload, the last registered first.
TEST_F(ToolchainModules, CxxGlobalObjects) {
    const Source globals{"globals.cpp", R"(
extern "C" void record(int);
struct Tracker {
    int v;
    Tracker(int x) : v(x) { record(10 + x); }
    ~Tracker() { record(20 + v); }
};
Tracker first_tracker(1), second_tracker(2);
extern "C" int tracked(void) { return first_tracker.v * 10 + second_tracker.v; }
)"};
    // Without exceptions: nothing binds the C++ run time's personality routine here.
    std::string module = build("globals.plk", {globals}, {"-O2", "-fno-exceptions"});
    RunResult r = run_probe({"--twice", module, "_tracked"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, twice("12\n", "record 11\nrecord 12\n", "record 22\nrecord 21\n"));
}

// Frames registered with the host's unwinder by start-up and shutdown objects 2 (frames only) and
// 3 (frames and constructors): the calls to the frame routines reach them, and deregistering at
// unload finds what was registered.
TEST_F(ToolchainModules, FramesRegisteredWithAPlainCie) {
    std::string frames_only = build("frames.plk", {c_second, plain_cie}, {"-O2"});
    RunResult r = run_probe({"--twice", frames_only, "_plain_answer", "_b_scale:2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, twice("42\n80\n"));

    std::string with_constructor = build("frames_ctor.plk", {c_constructor, plain_cie}, {"-O2"});
    r = run_probe({"--twice", with_constructor, "_ctor_state", "_plain_answer"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, twice("7\n42\n", "record 1\n", "record 2\n"));
    for (const std::string& module : {frames_only, with_constructor}) {
        RunResult unresolved = run_tool_with_toolchain(dir_.path(), {"--show-unres", module});
        EXPECT_NE(unresolved.out.find("___register_frame_info\n"), std::string::npos) << module;
        EXPECT_NE(unresolved.out.find("___deregister_frame_info\n"), std::string::npos) << module;
    }
}

// More than 65,535 relocations: the linker writes their count in an extra first entry.
TEST_F(ToolchainModules, SeventyThousandRelocations) {
    std::string text = "static int values[4] = {1, 2, 3, 4};\nint* const big[70000] = {";
    for (int i = 0; i < 70000; ++i) text += "&values[" + std::to_string(i % 4) + "],";
    text +=
        "};\nint big_sum(void) { int s = 0; for (int i = 0; i < 70000; ++i) s += *big[i];"
        " return s; }\nint big_set(int v) { values[1] = v; return *big[5]; }\n";
    std::string module = build("big.plk", {{"big.c", text}}, {"-O2"});
    RunResult r = run_probe({"--twice", module, "_big_sum", "_big_set:9", "_big_sum"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, twice("175000\n9\n297500\n"));
}

// An archive member pulled in by a reference, and one left out.
TEST_F(ToolchainModules, ArchiveMember) {
    std::string used = compile_text(dir_.path(), "used.c",
                                    "static const int step = 6;\n"
                                    "int member_step(int x) { return x + step; }\n");
    std::string unused =
        compile_text(dir_.path(), "unused.c", "int never_linked(void) { return 1; }\n");
    make_archive(dir_.path(), "libparts.a", {used, unused});
    const Source main_source{"main.c",
                             "int member_step(int);\n"
                             "int use_member(int x) { return member_step(member_step(x)); }\n"};
    std::string module = build("member.plk", {main_source}, {"-O2"}, {"-L.", "-lparts"});
    RunResult r = run_probe({"--twice", module, "_use_member:30", "_member_step:1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, twice("42\n7\n"));
    EXPECT_EQ(run_probe({module, "_never_linked"}).status, 1);
}

// A caller module linked with the import library of another module: its first call goes through
// the stub, which loads the other module from the caller's folder; each copy of the caller
// binds a copy of its own.
TEST_F(ToolchainModules, CallerThroughAnImportLibrary) {
    const Source callee{"callee.c", R"(
static int calls;
int callee_add(int a, int b) { ++calls; return a + b; }
int callee_calls(void) { return calls; }
)"};
    const Source caller{"caller.c", R"(
int callee_add(int, int);
int callee_calls(void);
int caller_sum(int n) {
    int s = 0;
    for (int i = 1; i <= n; ++i) s = callee_add(s, i);
    return s * 1000 + callee_calls();
}
)"};
    build("callee.plk", {callee}, {"-O2"}, {"-I", "libcallee.a"});
    std::string module = build("caller.plk", {caller}, {"-O2"}, {"libcallee.a"});
    RunResult r = run_probe({"--twice", module, "_caller_sum:4", "_caller_sum:3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, twice("10004\n6007\n"));
}

// A C++ exception thrown and caught inside a module, through the module's own copy of the chain's
// C++ library and unwinder, with which its start-up code registers its frames. The frames are
// registered because the last object's table begins with a plain CIE. Each copy's unwinder reads
// that copy's frames only: the first copy stays inaccessible while the second throws.
TEST_F(ToolchainModules, CxxExceptionInsideAModule) {
    const Source thrower{"thrower.cpp", R"(
extern "C" void record(int);
int depth(int x) { if (x > 3) throw x * 2; return depth(x + 1) + 1; }
extern "C" int catcher(int x) {
    try { return depth(x); } catch (int v) { record(v); return v + 1; }
}
)"};
    std::string module =
        build("thrower.plk", {thrower, plain_cie}, {"-O1"}, cxx_module_libraries());
    RunResult r = run_probe({"--twice", module, "_catcher:1", "_catcher:9", "_plain_answer"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, twice("record 8\n9\nrecord 18\n19\n42\n"));
}

}  // namespace
