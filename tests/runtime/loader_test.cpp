// The 32-bit loader on hand-assembled modules: relocation, binding through each source of
// symbols, start-up and shutdown, two copies at once, and the refusal of damaged files.
#include <gtest/gtest.h>

#include <functional>

#include "runtime/runtime_programs.hpp"
#include "runtime/test_module.hpp"

using namespace plk::test;

namespace {

constexpr uint8_t ret = 0xC3;

// push the caller's first argument: push dword [esp+4]
#define PUSH_ARGUMENT 0xFF, 0x74, 0x24, 0x04
// add esp, 4
#define DROP_ARGUMENT 0x83, 0xC4, 0x04

// Reads through fields of the relocation list; 0x4C..0x60 is uninitialised data, and the file
// holds the dependency table's bytes right behind the stored part.
LoadableModule relocating_module() {
    LoadableModule m;
    ModuleCode& c = m.code;
    c.label("_get42");  // return [0x40]
    c.local({0xA1}, 0x40);
    c.bytes({ret});
    c.label("_deref");  // return [[0x44]]
    c.local({0xA1}, 0x44);
    c.bytes({0x8B, 0x00, ret});
    c.label("_bss");  // return [0x50]
    c.local({0xA1}, 0x50);
    c.bytes({ret});
    c.label("_bump");  // return ++[0x54]
    c.local({0xFF, 0x05}, 0x54);
    c.local({0xA1}, 0x54);
    c.bytes({ret});
    c.pad_to(0x40);
    c.word(42);
    c.local({}, 0x48);  // a pointer to the next word
    c.word(7);
    m.section_size = 0x60;
    m.dependencies = {"a-dependency-with-a-long-name.plk"};
    return m;
}

// Calls _triple PC-relatively and through an absolute field, and reads _data + 4.
LoadableModule binding_module() {
    LoadableModule m;
    ModuleCode& c = m.code;
    c.label("_call_rel");
    c.bytes({PUSH_ARGUMENT});
    c.call("_triple");
    c.bytes({DROP_ARGUMENT, ret});
    c.label("_call_abs");
    c.absolute({0xB8}, "_triple");                             // mov eax, _triple
    c.bytes({PUSH_ARGUMENT, 0xFF, 0xD0, DROP_ARGUMENT, ret});  // call eax
    c.label("_read_data");
    c.absolute({0xA1}, "_data", 4);
    c.bytes({ret});
    return m;
}

// Calls the C library: strlen of a string of its own, and abs.
LoadableModule libc_module() {
    LoadableModule m;
    ModuleCode& c = m.code;
    c.label("_length");
    c.local({0x68}, 0x20);  // push the string
    c.call("_strlen");
    c.bytes({DROP_ARGUMENT, ret});
    c.label("_magnitude");
    c.bytes({PUSH_ARGUMENT});
    c.call("_abs");
    c.bytes({DROP_ARGUMENT, ret});
    c.pad_to(0x20);
    for (char ch : std::string("hello, loader")) c.bytes({static_cast<uint8_t>(ch)});
    c.bytes({0});
    m.dependencies = {"dep.plk"};
    return m;
}

// _init records 1 and gives atexit two functions that record 21 and 22; _fini records 9.
LoadableModule startup_module() {
    LoadableModule m;
    ModuleCode& c = m.code;
    auto record = [&](uint8_t event) {
        c.bytes({0x6A, event});  // push event
        c.call("_record");
        c.bytes({DROP_ARGUMENT});
    };
    auto at_exit = [&](uint32_t function) {
        c.local({0x68}, function);
        c.call("_atexit");
        c.bytes({DROP_ARGUMENT});
    };
    record(21);
    c.bytes({ret});
    c.pad_to(0x10);
    record(22);
    c.bytes({ret});
    c.pad_to(0x20);
    m.fini_offset = 0x20;
    record(9);
    c.bytes({ret});
    c.pad_to(0x30);
    m.init_offset = 0x30;
    record(1);
    at_exit(0x00);
    at_exit(0x10);
    c.bytes({ret});
    c.label("_value");
    c.bytes({0xB8, 5, 0, 0, 0, ret});
    return m;
}

// Registers a one-CIE frame table with an object in its uninitialised data, deregisters it and
// returns what the unwinder gave back minus the object's address: 0 when the registry is real.
LoadableModule frame_module() {
    LoadableModule m;
    ModuleCode& c = m.code;
    const uint32_t frames = 0x40, object = 0x60;
    c.label("_frames");
    c.local({0x68}, object);
    c.local({0x68}, frames);
    c.call("___register_frame_info");
    c.bytes({0x83, 0xC4, 0x08});
    c.local({0x68}, frames);
    c.call("___deregister_frame_info");
    c.bytes({DROP_ARGUMENT});
    c.local({0x2D}, object);  // sub eax, object
    c.bytes({ret});
    c.pad_to(frames);
    // CIE: length 12, id 0, version 1, no augmentation, code 1, data -4, return register 8.
    c.word(12);
    c.word(0);
    c.bytes({1, 0, 1, 0x7C, 8, 0, 0, 0});
    c.word(0);  // end of the table
    m.section_size = object + 32;
    return m;
}

class Loader : public ::testing::Test {
  protected:
    std::string write(const std::string& name, const LoadableModule& module) {
        write_bytes(dir.file(name), module_file_bytes(module));
        return dir.file(name);
    }

    TempDir dir;
};

TEST_F(Loader, RelocationListMovesFieldsWithTheCopyAndTheRestIsZero) {
    std::string path = write("reloc.plk", relocating_module());
    RunResult r = run_plkrun({path, "_get42", "_deref", "_bss", "_bump", "bump"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "42\n7\n0\n1\n2\n");

    r = run_probe({"--twice", path, "_get42", "_deref", "_bss", "_bump", "_bump"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "copies: apart\n42\n7\n0\n1\n2\nfirst copy\n42\n7\n0\n1\n2\n");
}

TEST_F(Loader, UnresolvedSymbolsBindThroughTheChainInOrder) {
    std::string path = write("bind.plk", binding_module());
    // _triple: host 3x, caller's table 5x, registered table 7x; _data: host {1,2,..}, table
    // {10,20,..}.
    const struct {
        std::vector<std::string> options;
        std::string out;
    } cases[] = {
        {{}, "15\n15\n2\n"},
        {{"--table"}, "25\n25\n20\n"},
        {{"--register"}, "35\n35\n2\n"},
        {{"--register", "--table"}, "25\n25\n20\n"},
        {{"--register", "--unregister"}, "15\n15\n2\n"},
        {{"--twice"}, "copies: apart\n15\n15\n2\nfirst copy\n15\n15\n2\n"},
        {{"--twice", "--table"}, "copies: apart\n25\n25\n20\nfirst copy\n25\n25\n20\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.options;
        for (const char* word : {"bind.plk", "_call_rel:5", "_call_abs:5", "_read_data"})
            args.push_back(word == std::string("bind.plk") ? path : word);
        RunResult r = run_probe(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.options);
    }
}

TEST_F(Loader, HostLibraryFunctionsBindWithoutTheirUnderscore) {
    RunResult r = run_plkrun({write("libc.plk", libc_module()), "_length", "_magnitude:-9"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "13\n9\n");
}

TEST_F(Loader, ModuleNeedingSymbolsNobodyProvidesIsRefusedWithTheirNames) {
    LoadableModule m = startup_module();
    // The probe defines triple and _triple does not exist in it: exactly one underscore goes.
    m.code.call("_no_such_symbol");
    m.code.absolute({0xB8}, "triple");
    m.code.call("__triple");
    RunResult r = run_probe({write("missing.plk", m), "_value"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");  // _init never ran
    EXPECT_NE(r.err.find("unresolved symbols `_no_such_symbol', `triple', `__triple'"),
              std::string::npos)
        << r.err;
}

TEST_F(Loader, InitRunsAtLoadFiniThenAtexitFunctionsLastFirstAtUnload) {
    std::string path = write("startup.plk", startup_module());
    RunResult r = run_probe({path, "_value"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "record 1\n5\nrecord 9\nrecord 22\nrecord 21\n");

    // Each copy keeps its own atexit functions: the first copy's would fault while it is
    // inaccessible.
    r = run_probe({"--twice", path, "_value"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "record 1\nrecord 1\ncopies: apart\n5\nrecord 9\nrecord 22\nrecord 21\n"
              "first copy\n5\nrecord 9\nrecord 22\nrecord 21\n");
}

TEST_F(Loader, FrameRegistrationReachesTheHostUnwinder) {
    RunResult r = run_plkrun({write("frames.plk", frame_module()), "_frames"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0\n");
}

TEST_F(Loader, DamagedModulesAreRefusedWithWhatIsWrong) {
    const std::vector<uint8_t> good = module_file_bytes(libc_module());
    ASSERT_EQ(run_plkrun({write("good.plk", libc_module()), "_length"}).out, "13\n");
    const uint32_t section_size = get_u32(good, field::section_size);
    const uint32_t unresolved = get_u32(good, field::unresolved_table_offset);
    const uint32_t relocations = get_u32(good, field::reloc_table_offset);
    const uint32_t dependencies = get_u32(good, field::dependency_table_offset);
    using Bytes = std::vector<uint8_t>;
    auto set = [](size_t at, uint32_t value) { return [=](Bytes& b) { put_u32(b, at, value); }; };
    const struct {
        const char* what;
        std::function<void(Bytes&)> damage;
        std::string message;
    } cases[] = {
        {"shorter than a header", [](Bytes& b) { b.resize(79); }, ": not an extended PLK module"},
        {"legacy mark", set(field::element_size, section_size), ": not an extended PLK module"},
        {"export table outside",
         set(field::export_table_offset, static_cast<uint32_t>(good.size())),
         "the export table (0x1b bytes at 0x"},
        {"section image outside", set(field::section_offset, 0xFFFFFFF0u), "the section image"},
        {"dependency table outside", set(field::dependency_table_size, 0x1000),
         "the dependency table (0x1000 bytes"},
        {"unresolved table outside", set(field::unresolved_table_offset, 0xFFFFFFFFu),
         "the unresolved table"},
        {"relocation list outside", set(field::reloc_count, 0x40000000),
         "the relocation list (0x100000000 bytes"},
        {"one export more than the table holds", set(field::export_count, 3),
         "the export table ends inside entry 3 of 3"},
        {"one export less", set(field::export_count, 1),
         "the export table has 15 bytes after its 1 entries"},
        {"dependency name not terminated", [=](Bytes& b) { b[dependencies + 7] = 'x'; },
         "a name in the dependency table is not terminated"},
        {"references past the table", set(unresolved, 50),
         "the references to `_strlen' run past the end of the unresolved table"},
        {"relocation outside the section", set(relocations, section_size - 3),
         "relocation 1 at 0x2b lies outside the section of 0x2e bytes"},
        {"reference outside the section", set(unresolved + 12, section_size),
         "the reference to `_strlen' at 0x2e lies outside"},
        {"first export outside the section", set(extended_header_size, section_size + 1),
         "export `_length' at 0x2f lies outside"},
        {"_init outside the section", set(field::init_offset, section_size),
         "_init at 0x2e lies outside"},
        {"section larger than the address space has room for",
         set(field::section_size, 0xF0000000u), "cannot map a section of 0xf0000000 bytes"},
        {"stored part larger than the section", set(field::section_size, section_size - 1),
         "the stored section (0x2e bytes) is larger than the section (0x2d bytes)"},
    };
    for (const auto& c : cases) {
        Bytes bytes = good;
        c.damage(bytes);
        write_bytes(dir.file("bad.plk"), bytes);
        RunResult r = run_plkrun({dir.file("bad.plk"), "_length"});
        EXPECT_EQ(r.status, 1) << c.what << ": " << r.err;
        EXPECT_FALSE(r.signaled) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_NE(r.err.find("plkrun: "), std::string::npos) << c.what;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    }
}

}  // namespace
