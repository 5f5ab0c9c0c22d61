// What plkrun says and how it ends when a module's code fails, when the file is no module, and
// when its command line is wrong: one table of cases, each with its status and its message.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>

#include "runtime/runtime_programs.hpp"
#include "runtime/test_module.hpp"

using namespace plk::test;

namespace {

constexpr uint8_t ret = 0xC3;
#define DROP_ARGUMENT 0x83, 0xC4, 0x04

std::string hex(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "0x%x", value);
    return text;
}

// The calls that fail, and where in the section each one does.
struct EventModule {
    LoadableModule module;
    uint32_t crash_at = 0, fini_fault_at = 0, init_fault_at = 0;
};

// _hello puts "hello" and returns 0; _crash reads address 0; _leave calls exit(7); _aborts calls
// abort; _fini puts "fini ran". With `faulting_init` _init runs ud2; with `faulting_fini` _fini
// divides by zero after its output.
EventModule event_module(bool faulting_init, bool faulting_fini) {
    EventModule e;
    ModuleCode& c = e.module.code;
    const uint32_t hello = 0x80, fini_text = 0x88;
    c.label("_hello");
    c.local({0x68}, hello);
    c.call("_puts");
    c.bytes({DROP_ARGUMENT, 0x31, 0xC0, ret});  // xor eax, eax
    c.label("_crash");
    e.crash_at = c.here();
    c.bytes({0xA1, 0, 0, 0, 0, ret});  // mov eax, [0]
    c.label("_leave");
    c.bytes({0x6A, 7});
    c.call("_exit");
    c.label("_aborts");
    c.call("_abort");
    e.module.fini_offset = static_cast<int32_t>(c.here());
    c.local({0x68}, fini_text);
    c.call("_puts");
    c.bytes({DROP_ARGUMENT});
    if (faulting_fini) {
        c.bytes({0x31, 0xC9});  // xor ecx, ecx
        e.fini_fault_at = c.here();
        c.bytes({0xF7, 0xF1});  // div ecx
    }
    c.bytes({ret});
    if (faulting_init) {
        e.module.init_offset = static_cast<int32_t>(c.here());
        e.init_fault_at = c.here();
        c.bytes({0x0F, 0x0B});  // ud2
    }
    c.pad_to(hello);
    for (char ch : std::string("hello\0\0\0fini ran", 17)) c.bytes({static_cast<uint8_t>(ch)});
    c.bytes({0});
    return e;
}

// _sum(a, b) = a + b, and an unresolved symbol of the given name that _need calls.
LoadableModule needing(const std::string& symbol) {
    LoadableModule m;
    m.code.label("_sum");
    m.code.bytes({0x8B, 0x44, 0x24, 0x04, 0x03, 0x44, 0x24, 0x08, ret});
    if (!symbol.empty()) {
        m.code.label("_need");
        m.code.call(symbol);
        m.code.bytes({ret});
    }
    return m;
}

TEST(PlkrunFailures, StatusesAndMessagesOfEachCase) {
    TempDir dir;
    auto write = [&](const std::string& name, const LoadableModule& m) {
        write_bytes(dir.file(name), module_file_bytes(m));
        return dir.file(name);
    };
    const EventModule plain = event_module(false, false);
    const EventModule bad_init = event_module(true, false);
    const EventModule bad_fini = event_module(false, true);
    const std::string events = write("events.plk", plain.module);
    const std::string init = write("init.plk", bad_init.module);
    const std::string fini = write("fini.plk", bad_fini.module);
    const std::string sum = write("sum.plk", needing(""));

    // An export at exactly the section's end: one past it.
    LoadableModule at_end = needing("");
    at_end.code.exports.push_back({at_end.code.here(), "_end"});
    const std::string end_export = write("end.plk", at_end);
    // A name with an escape sequence, and a name the host has with another ABI.
    const std::string escape = write("escape.plk", needing("_paint\x1b[2J"));
    const std::string refused = write("refused.plk", needing("_signal"));
    const std::string wide = write("wide.plk", needing("__imp__fwprintf"));
    // The host's C++ library and the posix thread library's own types are never bound; a weak
    // transactional-memory hook binds to null.
    const std::string cxx_string = write("string.plk", needing("__ZNKSs4findEPKcjj"));
    const std::string cxx_throw = write("throw.plk", needing("__imp____cxa_throw"));
    // A C++ function of the module's own code that no object defined is merely unresolved.
    const std::string own_cxx = write("own.plk", needing("__Z5twicei"));
    const std::string semaphore = write("sem.plk", needing("_sem_wait"));
    const std::string weak_hook = write("itm.plk", needing("__ITM_RU1"));
    // A header that declares a table of 2 GB in a file of a few bytes.
    std::vector<uint8_t> huge = module_file_bytes(needing(""));
    put_u32(huge, field::export_table_size, 0x7FFFFFFFu);
    write_bytes(dir.file("huge.plk"), huge);
    const std::string fifo = dir.file("fifo.plk");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    const struct {
        std::string what;
        std::vector<std::string> args;
        int status;
        std::string out;  // the whole of standard output
        std::string err;  // a part of standard error
    } cases[] = {
        // A fatal signal in the module's code: its output so far, one line, the signal's status.
        {"call reads address 0",
         {events, "_hello", "_crash", "_hello"},
         128 + SIGSEGV,
         "hello\n0\n",
         "plkrun: " + events + ": SIGSEGV in `_crash' at offset " + hex(plain.crash_at) + "\n"},
        {"_init runs ud2",
         {init, "_hello"},
         128 + SIGILL,
         "",
         "plkrun: " + init + ": SIGILL in _init at offset " + hex(bad_init.init_fault_at)},
        {"_fini divides by zero",
         {fini, "_hello"},
         128 + SIGFPE,
         "hello\n0\nfini ran\n",
         "plkrun: " + fini + ": SIGFPE in _fini at offset " + hex(bad_fini.fini_fault_at)},
        {"call aborts in the host",
         {events, "_aborts"},
         128 + SIGABRT,
         "",
         "plkrun: " + events + ": SIGABRT in `_aborts', at 0x"},
        // exit(7) ends plkrun with 7 after the module's _fini.
        {"call exits", {events, "_hello", "_leave", "_hello"}, 7, "hello\n0\nfini ran\n", ""},
        // Reading.
        {"endless device", {"/dev/zero"}, 1, "", "plkrun: /dev/zero: not an extended PLK module\n"},
        {"FIFO without a writer", {fifo}, 1, "", ": not an extended PLK module"},
        {"table larger than the file",
         {dir.file("huge.plk")},
         1,
         "",
         "the export table (0x7fffffff bytes at 0x50) lies outside the file"},
        {"export one past the section",
         {end_export, "_sum:1:2"},
         1,
         "",
         "export `_end' at 0x9 lies outside the section of 0x9 bytes"},
        {"control bytes in a name", {escape}, 1, "", "unresolved symbol `_paint\\033[2J'\n"},
        {"no safe binding", {refused}, 1, "", "`_signal' has no safe binding on this host"},
        {"no safe binding behind an import cell",
         {wide},
         1,
         "",
         "`__imp__fwprintf' has no safe binding on this host"},
        {"the host's C++ library",
         {cxx_string},
         1,
         "",
         "the module must carry its own C++ library (libstdc++.a, libsupc++.a, libgcc_eh.a and "
         "libgcc.a of its compiler): `__ZNKSs4findEPKcjj'\n"},
        {"the host's C++ run time behind an import cell",
         {"-l", "libstdc++.so.6", cxx_throw},
         1,
         "",
         "C++ library (libstdc++.a, libsupc++.a, libgcc_eh.a and libgcc.a of its compiler): "
         "`__imp____cxa_throw'\n"},
        {"a mangled name of the module's own code",
         {own_cxx},
         1,
         "",
         "unresolved symbol `__Z5twicei'\n"},
        {"a thread routine of the chain's posix library",
         {semaphore},
         1,
         "",
         "`_sem_wait' has no safe binding on this host"},
        {"a weak hook bound to null", {weak_hook, "_sum:2:3"}, 0, "5\n", ""},
        // Options.
        {"-l without a name",
         {"-l"},
         2,
         "",
         "plkrun: option `-l' requires an argument (-h for help)\n"},
        {"-l with an empty name", {"-l", "", sum}, 2, "", "option `-l' requires an argument"},
        {"-lNAME not found",
         {"-lno-such-library", sum},
         1,
         "",
         "plkrun: cannot find library `-lno-such-library': no libno-such-library.so* in "},
        {"a blank in an argument", {sum, "_sum: 7:1"}, 2, "", "`_sum: 7:1': ` 7' is not a 32-bit"},
        {"a trailing blank", {sum, "_sum:7 :1"}, 2, "", "`7 ' is not a 32-bit integer\n"},
        {"08", {sum, "_sum:08:1"}, 2, "", "`08' is not a 32-bit integer (a leading 0 means octal)"},
        {"-09", {sum, "_sum:-09:1"}, 2, "", "(a leading 0 means octal)"},
        {"010 is octal", {sum, "_sum:010:1"}, 0, "9\n", ""},
    };
    for (const auto& c : cases) {
        RunResult r = run_plkrun(c.args);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << ": " << r.err;
        if (c.status == 0) {
            EXPECT_EQ(r.err, "") << c.what;
        }
        // One line at most, and never a control byte of the file's.
        EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 2) << c.what << ": " << r.err;
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << c.what;
    }
}

TEST(PlkrunFailures, LibrariesByNameAsCompilersFindThem) {
    LoadableModule m;
    m.code.label("_team");
    m.code.bytes({0x6A, 0x00});  // push 0
    m.code.call("_omp_get_team_size");
    m.code.bytes({DROP_ARGUMENT, ret});
    TempDir dir;
    write_bytes(dir.file("team.plk"), module_file_bytes(m));
    for (const std::vector<std::string>& option :
         {std::vector<std::string>{"-lgomp"}, {"-l", "gomp"}, {"-l", "libgomp.so.1"}}) {
        std::vector<std::string> args = option;
        args.insert(args.end(), {dir.file("team.plk"), "_team"});
        RunResult r = run_plkrun(args);
        EXPECT_EQ(r.status, 0) << testing::PrintToString(option) << r.err;
        EXPECT_EQ(r.out, "1\n");
    }
}

// -v (and PLK_DEBUG=bindings) shows the load address and where each symbol was bound.
TEST(PlkrunFailures, BindingsShownWithDashV) {
    LoadableModule m = needing("_strlen");
    m.code.label("_stream");
    m.code.bytes({0x6A, 0x01});
    m.code.call("___acrt_iob_func");
    m.code.bytes({DROP_ARGUMENT, ret});
    m.code.absolute({0xB8}, "__imp___errno");
    m.code.bytes({ret});
    TempDir dir;
    const std::string path = dir.file("bound.plk");
    write_bytes(path, module_file_bytes(m));
    RunOptions debug;
    debug.env["PLK_DEBUG"] = "bindings";
    for (const RunResult& r : {run_plkrun({"-v", path, "_sum:2:3"}), run_plkrun({path}, debug)}) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("plkrun: " + path + ": loaded at 0x"), std::string::npos) << r.err;
        // The C library's file (or the sanitizer's run time that stands in for its strlen).
        size_t host = r.err.find("`_strlen' bound to strlen in /");
        EXPECT_NE(host, std::string::npos) << r.err;
        EXPECT_LT(r.err.find(".so", host), r.err.find('\n', host)) << r.err;
        EXPECT_NE(r.err.find("`___acrt_iob_func' bound to the loader's built-in routine, 0x"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("`__imp___errno' bound to a cell holding the loader's built-in"),
                  std::string::npos)
            << r.err;
    }
    EXPECT_EQ(run_plkrun({path}).err, "");
}

}  // namespace
