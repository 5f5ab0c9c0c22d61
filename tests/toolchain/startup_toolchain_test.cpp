// Start-up and shutdown code in modules built from real compiler output with the real linker.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "startup/startup_objects.hpp"
#include "testlib/coff_builder.hpp"
#include "testlib/coff_parser.hpp"
#include "testlib/le_bytes.hpp"
#include "testlib/toolchain.hpp"

namespace {

using namespace plk::test;

// The defined symbols of a linked object by name, and the undefined names. The cross nm refuses
// some C++ objects, so the object is read directly.
struct LinkedSymbols {
    std::map<std::string, uint32_t> defined;
    std::set<std::string> undefined;
};

LinkedSymbols read_linked_symbols(const std::string& path) {
    LinkedSymbols result;
    for (const ParsedSymbol& s : parse_coff(read_file(path)).symbols) {
        if (s.scnum == 0)
            result.undefined.insert(s.name);
        else
            result.defined[s.name] = s.value;
    }
    return result;
}

// The routine's code as carried by the tool, and the fields the linker fills.
struct RoutineCode {
    std::vector<uint8_t> text;
    std::vector<uint32_t> fields;
};

RoutineCode routine_code(std::span<const uint8_t> object) {
    RoutineCode code;
    const ParsedSection text =
        parse_coff(std::vector<uint8_t>(object.begin(), object.end())).sections.at(0);
    code.text = text.contents;
    for (const CoffRelocation& r : text.relocations) code.fields.push_back(r.vaddr);
    return code;
}

// The module's bytes at `offset` within its section equal the routine, except the fields.
void expect_routine_at(const ParsedModule& module, int32_t offset,
                       std::span<const uint8_t> object) {
    RoutineCode code = routine_code(object);
    ASSERT_GE(offset, 0);
    const auto at = static_cast<size_t>(offset);
    ASSERT_LE(at + code.text.size(), module.image.size());
    for (size_t i = 0; i < code.text.size(); ++i) {
        bool relocated = std::any_of(code.fields.begin(), code.fields.end(),
                                     [&](uint32_t f) { return i >= f && i < f + 4; });
        if (relocated) continue;
        EXPECT_EQ(module.image[at + i], code.text[i]) << "byte " << i;
    }
}

// The first 12 bytes of the object's ".eh_frame" section as objdump shows them; empty when it
// has none.
std::vector<uint8_t> frame_start(const std::string& object) {
    RunResult dump = run_cross("objdump", {"-s", "-j", ".eh_frame", object});
    std::vector<uint8_t> bytes;
    std::istringstream lines(dump.out);
    std::string line;
    bool in_section = false;
    while (std::getline(lines, line) && bytes.size() < 12) {
        if (line.rfind("Contents of section .eh_frame:", 0) == 0) {
            in_section = true;
            continue;
        }
        if (!in_section) continue;
        // " 0000 14000000 00000000 017a5200 017c0801  .........zR..|.."
        std::istringstream words(line.substr(0, 42));
        std::string word;
        words >> word;  // the offset
        while (words >> word && bytes.size() < 12)
            for (size_t k = 0; k + 1 < word.size() && bytes.size() < 12; k += 2)
                bytes.push_back(static_cast<uint8_t>(std::stoul(word.substr(k, 2), nullptr, 16)));
    }
    return bytes;
}

// The frame rule applied to what objdump shows: records that start with a CIE (identifier 0)
// must have the augmentation "zR".
bool frames_pass(const std::string& object) {
    std::vector<uint8_t> start = frame_start(object);
    if (start.size() < 12) return true;
    bool cie = start[4] == 0 && start[5] == 0 && start[6] == 0 && start[7] == 0;
    return !cie || (start[9] == 'z' && start[10] == 'R' && start[11] == 0);
}

// Whether a CIE of the linked frame table (the section's bytes between the bound symbols) names a
// personality routine: code with handlers, whose frames must be registered whatever the input
// objects' first records say.
bool linked_table_has_personality(const std::string& linked) {
    const ParsedCoff coff = parse_coff(read_file(linked));
    uint32_t begin = 0, end = 0;
    for (const ParsedSymbol& s : coff.symbols) {
        if (s.name == "___EH_FRAME_BEGIN__") begin = s.value;
        if (s.name == "___EH_FRAME_END__") end = s.value;
    }
    const std::vector<uint8_t>& section = coff.sections.at(0).contents;
    for (size_t at = begin; at + 8 <= end && at + 8 <= section.size();) {
        const uint32_t length = get_u32(section, at);
        if (length == 0 || at + 4 + length > end) break;
        if (get_u32(section, at + 4) == 0) {
            const std::string augmentation(reinterpret_cast<const char*>(&section[at + 9]));
            if (augmentation.find('P') != std::string::npos) return true;
        }
        at += 4 + length;
    }
    return false;
}

struct Source {
    std::string name;
    std::vector<std::string> flags;
    std::string assembly;  // assembled instead of compiled when not empty
};

struct Case {
    std::string what;
    std::vector<Source> sources;
    uint32_t ctors, dtors;     // entries in the constructor and destructor tables
    int init = -1, fini = -1;  // the variants, where the inputs fix them whatever the compiler
};

const Source c_ctor{"startup_ctor.c", {}, ""};
const Source cpp_global{"startup_global.cpp", {}, ""};
const Source c_plain{"startup_plain.c", {"-fno-asynchronous-unwind-tables"}, ""};
// Frame records whose first CIE names a personality routine: the frame test fails.
const Source zplr_frames{"startup_zplr.s",
                         {},
                         "\t.text\n"
                         "\t.globl _helper\n"
                         "_helper:\n"
                         "\tret\n"
                         "\t.section .eh_frame,\"dr\"\n"
                         "\t.long 0x10\n"
                         "\t.long 0\n"
                         "\t.byte 1\n"
                         "\t.asciz \"zPLR\"\n"
                         "\t.byte 1, 0x7c, 8, 0, 0, 0\n"};

// Test names show the case, not its bytes.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.what;
}

class StartupToolchain : public ::testing::TestWithParam<Case> {};

TEST_P(StartupToolchain, ModuleCarriesTheChosenRoutines) {
    PLK_REQUIRE_TOOLCHAIN();
    const Case& c = GetParam();
    TempDir dir;
    std::vector<std::string> args = {"-U", "-o", "m.plk"};
    bool zr_frames = false;  // no input object: 0
    for (const Source& s : c.sources) {
        std::string object = s.assembly.empty()
                                 ? compile_source(dir.path(), toolchain_data(s.name), s.flags)
                                 : assemble_text(dir.path(), s.name, s.assembly);
        args.push_back(s.name.substr(0, s.name.rfind('.')) + ".o");
        zr_frames = frames_pass(object);  // the last input object decides
    }
    RunOptions options = toolchain_options(dir.path());
    options.env["PLK_LD"] = write_keeping_linker(dir.path());
    RunResult run = run_tool_binary(args, options);
    ASSERT_EQ(run.status, 0) << run.err;

    LinkedSymbols first = read_linked_symbols(dir.file("link1.o"));
    // The bounds as the first link left them tell which tables exist, and so the variants.
    auto differs = [&](const char* a, const char* b) {
        return first.defined.at(a) != first.defined.at(b);
    };
    ASSERT_EQ(differs("zorva_first_ctor", "zorva_last_ctor"), c.ctors > 0);
    ASSERT_EQ(differs("zorva_first_dtor", "zorva_last_dtor"), c.dtors > 0);
    if (linked_table_has_personality(dir.file("link1.o"))) zr_frames = false;
    int base = differs("___EH_FRAME_BEGIN__", "___EH_FRAME_END__") ? (zr_frames ? 4 : 2) : 0;
    int init = base + (c.ctors > 0), fini = base + (c.dtors > 0);
    EXPECT_TRUE(c.init < 0 || init == c.init) << "start-up variant the inputs call for: " << init;
    EXPECT_TRUE(c.fini < 0 || fini == c.fini) << "shutdown variant the inputs call for: " << fini;

    // The routines the input objects call for are predicted from them, so the first link
    // carries them and no second link runs.
    EXPECT_TRUE(dir.exists("link1.o"));
    EXPECT_FALSE(dir.exists("link2.o")) << "one link: the prediction holds";
    for (const std::string& entry : dir.entries())
        EXPECT_NE(entry.rfind("plk_tmp", 0), 0u) << entry << " left behind";

    LinkedSymbols last = first;
    ParsedModule module = parse_extended_module(read_file(dir.file("m.plk")));

    if (init) {
        EXPECT_EQ(module.init_offset, static_cast<int32_t>(last.defined.at("_init")));
        expect_routine_at(module, module.init_offset, plk::init_object_table[init]);
    } else {
        EXPECT_EQ(module.init_offset, -1);
    }
    if (fini) {
        EXPECT_EQ(module.fini_offset, static_cast<int32_t>(last.defined.at("_fini")));
        expect_routine_at(module, module.fini_offset, plk::fini_object_table[fini]);
    } else {
        EXPECT_EQ(module.fini_offset, -1);
    }

    // Each table entry lies between its bounds and holds the absolute address of a routine of
    // the module, so it is in the relocation list.
    const std::set<uint32_t> relocations(module.relocations.begin(), module.relocations.end());
    struct Table {
        const char* first;
        const char* last;
        uint32_t entries;
    } tables[] = {{"zorva_first_ctor", "zorva_last_ctor", c.ctors},
                  {"zorva_first_dtor", "zorva_last_dtor", c.dtors}};
    for (const Table& t : tables) {
        uint32_t begin = last.defined.at(t.first), end = last.defined.at(t.last);
        EXPECT_EQ(end - begin, 4 * t.entries) << t.first;
        for (uint32_t at = begin; at < end; at += 4)
            EXPECT_TRUE(relocations.count(at)) << t.first << " entry at " << at;
    }

    // Only variants 2 and 3 call the frame routines; the bounds are the module's own.
    auto is_unresolved = [&](const std::string& name) {
        return std::any_of(module.unresolved.begin(), module.unresolved.end(),
                           [&](const ParsedUnresolved& u) { return u.name == name; });
    };
    EXPECT_EQ(is_unresolved("___register_frame_info"), init == 2 || init == 3);
    EXPECT_EQ(is_unresolved("___deregister_frame_info"), fini == 2 || fini == 3);
    for (const char* own : {"___EH_FRAME_BEGIN__", "zorva_first_ctor", "zorva_last_ctor",
                            "zorva_first_dtor", "zorva_last_dtor", "_init", "_fini"})
        EXPECT_FALSE(is_unresolved(own)) << own;
    // Their calls hold what the loader expects of a call to an outside routine:
    // -(field offset + 4), to which it adds the routine's address less the load address.
    for (const ParsedUnresolved& u : module.unresolved) {
        if (u.name != "___register_frame_info" && u.name != "___deregister_frame_info") continue;
        EXPECT_EQ(u.relative.size(), 1u) << u.name;
        for (uint32_t at : u.relative)
            EXPECT_EQ(get_u32(module.image, at), 0u - (at + 4)) << u.name;
    }
}

// C functions get frame records with augmentation "zR" (the empty frame routines, 4 and 5); the
// assembled records name a personality routine (the real registration, 2 and 3), wherever they
// come in the link: a personality anywhere in the linked table registers the frames, and only
// without one does the last input object decide. The C++ source has a try/catch.
INSTANTIATE_TEST_SUITE_P(
    Modules, StartupToolchain,
    ::testing::Values(Case{"c_constructor_and_destructor", {c_ctor}, 1, 1, 5, 5},
                      Case{"cpp_global_and_try_catch", {cpp_global}, 1, 0, 3, 2},
                      Case{"last_object_fails_frame_test", {c_ctor, zplr_frames}, 1, 1, 3, 3},
                      Case{"last_object_passes_frame_test", {zplr_frames, c_ctor}, 1, 1, 3, 3},
                      Case{"cpp_and_c", {cpp_global, c_ctor}, 2, 1, 3, 3},
                      Case{"c_only_last_object_decides", {c_plain, c_ctor}, 1, 1, 5, 5},
                      Case{"no_tables", {c_plain}, 0, 0, 0, 0}),
    [](const auto& info) { return info.param.what; });

}  // namespace
