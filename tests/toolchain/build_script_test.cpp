// The linker script on what gcc and g++ really emit: one section, uninitialised data last, the
// table bounds defined.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "testlib/coff_builder.hpp"
#include "testlib/process.hpp"
#include "testlib/toolchain.hpp"

namespace plk::test {
namespace {

// Reading through at() makes an offset past the end throw instead of returning stray memory. The
// bytes are widened before the shift, so a top byte of 0x80 or more never reaches the sign bit of
// an int. The bytes 78 56 34 12 give 0x12345678.
uint32_t load_le32(const std::vector<uint8_t>& bytes, size_t at) {
    return uint32_t{bytes.at(at)} | uint32_t{bytes.at(at + 1)} << 8 |
           uint32_t{bytes.at(at + 2)} << 16 | uint32_t{bytes.at(at + 3)} << 24;
}

// The definitions are spread over the kinds of storage a C compiler uses: tentative globals, a
// local buffer, initialised data and a constant. The constructor and destructor attributes add one
// entry to each table. C names gain a leading underscore on this target, which is why the variants
// list _text and not text.
const char* const mixed_c = R"(
int common_counter;                       /* common with -fcommon */
static char static_buffer[64];
int initialised[3] = {1, 2, 3};
char big_buffer[1000];
const char text[] = "read-only";
__declspec(dllexport) int exported(int i) { static_buffer[i & 63] = text[i & 7];
    return initialised[i % 3] + big_buffer[i] + common_counter; }
__attribute__((constructor)) static void starts(void) { initialised[0] = 9; }
__attribute__((destructor)) static void stops(void) { initialised[1] = 0; }
)";

// The template's static member and the inline function are code the compiler may emit in several
// objects, and the throw needs exception tables. The two globals with constructors must be set up
// at start, which fills the constructor table. The storage of global_vector itself starts as
// zeros, so it is expected in the uninitialised part.
const char* const mixed_cpp = R"(
#include <string>
#include <vector>
template <class T> struct Holder { static T value; };
template <class T> T Holder<T>::value;
inline int& counter() { static int c = static_cast<int>(std::string("abc").size()); return c; }
std::vector<int> global_vector(3);
static std::string global_name = "name";
int uninitialised_int;
int uses(int n) {
    if (n > 1000) throw std::string("too big");
    return counter() + Holder<int>::value + global_vector[0] + (int)global_name.size() +
           uninitialised_int;
}
)";

struct Variant {
    const char* name;
    const char* file;
    const char* source;
    std::vector<std::string> flags;
    std::vector<std::string> uninitialised;  // symbols that must lie in the unstored part
    std::vector<std::string> initialised;    // symbols that must lie before it
    // Compared with whether the constructor table has any length, so a wrong value fails in either
    // direction.
    bool has_ctors;
};

TEST(LinkerScript, TypicalObjectsLinkIntoOneSection) {
    PLK_REQUIRE_TOOLCHAIN();
    const std::vector<Variant> variants = {
        {"C -O2 -g -fcommon",
         "mixed.c",
         mixed_c,
         {"-O2", "-g", "-fcommon"},
         {"_common_counter", "_big_buffer"},
         {"_initialised", "_text", "_exported"},
         true},
        // With a section per symbol this gcc stores zero-initialised variables as contents of
        // ".data$name" sections: they are data to the linker and land before the .bss part.
        {"C sections per symbol",
         "mixed.c",
         mixed_c,
         {"-O2", "-ffunction-sections", "-fdata-sections"},
         {},
         {"_initialised", "_text", "_exported", "_big_buffer"},
         true},
        {"C++ -O2 -g",
         "mixed.cpp",
         mixed_cpp,
         {"-O2", "-g"},
         {"_uninitialised_int", "_global_vector"},
         {"__Z4usesi"},
         true},
        {"C++ -O0", "mixed.cpp", mixed_cpp, {"-O0"}, {"_uninitialised_int"}, {"__Z4usesi"}, true},
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        TempDir dir;
        std::string object = compile_text(dir.path(), v.file, v.source, v.flags);
        std::string output = link_like_tool(dir.path(), "out.o", {object});

        std::vector<SectionInfo> sections = section_infos(output);
        ASSERT_EQ(sections.size(), 1u);

        std::map<std::string, NmSymbol> by_name;
        // The section's size is the upper limit; the loop lowers it to the smallest .bss symbol,
        // because there may be several. With a size of 0x500 and .bss symbols at 0x400 and 0x440,
        // the part starts at 0x400.
        uint32_t bss_start = sections[0].size;
        int bss_symbols = 0;
        for (const NmSymbol& s : nm_symbols(output)) {
            // nm marks a common symbol that has no storage yet with C; the link has to have
            // allocated them all.
            EXPECT_NE(s.type, 'C') << s.name << " stayed common";
            if (s.name == ".bss") {
                bss_start = std::min(bss_start, s.value);
                ++bss_symbols;
            }
            // Undefined symbols stay out of the map, so finding a name below proves that the
            // output defines it.
            if (s.type != 'U') by_name[s.name] = s;
        }
        ASSERT_GT(bss_symbols, 0) << "the .bss section symbols must survive the link";
        for (const std::string& name : v.uninitialised) {
            // The lookup must come first: operator[] would add a missing name with value 0.
            ASSERT_TRUE(by_name.count(name)) << name;
            EXPECT_GE(by_name[name].value, bss_start) << name;
        }
        for (const std::string& name : v.initialised) {
            ASSERT_TRUE(by_name.count(name)) << name;
            EXPECT_LT(by_name[name].value, bss_start) << name;
        }

        for (const char* bound : {"zorva_first_ctor", "zorva_last_ctor", "zorva_first_dtor",
                                  "zorva_last_dtor", "___EH_FRAME_BEGIN__", "___EH_FRAME_END__"})
            ASSERT_TRUE(by_name.count(bound)) << bound;
        uint32_t first_ctor = by_name["zorva_first_ctor"].value;
        uint32_t last_ctor = by_name["zorva_last_ctor"].value;
        EXPECT_EQ(last_ctor > first_ctor, v.has_ctors);
        // An entry is a 32-bit pointer, so the table's length is a multiple of four.
        EXPECT_EQ((last_ctor - first_ctor) % 4, 0u);
        // No variant states whether destructors exist, so an empty table is accepted here.
        EXPECT_LE(by_name["zorva_first_dtor"].value, by_name["zorva_last_dtor"].value);

        // The frame table is there (gcc emits frames), ends in a zero word, and the
        // uninitialised data comes after that word.
        uint32_t frames_begin = by_name["___EH_FRAME_BEGIN__"].value;
        uint32_t frames_end = by_name["___EH_FRAME_END__"].value;
        EXPECT_LT(frames_begin, frames_end);
        // The terminating word takes the four bytes from frames_end, so uninitialised data can
        // start at frames_end + 4 at the earliest.
        EXPECT_LE(frames_end + 4, bss_start);
        std::vector<uint8_t> file = read_file(output);
        // Symbol values count from the start of the section, so the section's place in the file is
        // added to find the word.
        EXPECT_EQ(load_le32(file, sections[0].file_offset + frames_end), 0u);
    }
}

TEST(LinkerScript, ObjectsWithoutTablesHaveEqualBounds) {
    PLK_REQUIRE_TOOLCHAIN();
    TempDir dir;
    // The source has one function and eight uninitialised bytes, with no constructor, destructor
    // or frame sections, so the script alone decides where the bounds lie.
    std::string object = assemble_text(
        dir.path(), "plain.s", ".text\n.globl _f\n_f: ret\n.bss\n.globl _b\n_b: .space 8\n");
    std::string output = link_like_tool(dir.path(), "out.o", {object});
    ASSERT_EQ(section_infos(output).size(), 1u);
    std::map<std::string, uint32_t> value;
    for (const NmSymbol& s : nm_symbols(output)) value[s.name] = s.value;
    EXPECT_EQ(value["zorva_first_ctor"], value["zorva_last_ctor"]);
    EXPECT_EQ(value["zorva_first_dtor"], value["zorva_last_dtor"]);
    EXPECT_EQ(value["___EH_FRAME_BEGIN__"], value["___EH_FRAME_END__"]);
    // _b is the first thing in .bss, so both symbols share an offset.
    EXPECT_EQ(value["_b"], value[".bss"]);
    // The zero word is written even when there are no frames: the gap is exactly four bytes.
    EXPECT_EQ(value[".bss"], value["___EH_FRAME_END__"] + 4) << "only the zero word between";
}

}  // namespace
}  // namespace plk::test
