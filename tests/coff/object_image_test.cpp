/*
 * Builds COFF object files in memory, patches single fields at their raw offsets, and checks
 * either the loaded image or the way the run ends. The fixture's tests write the bytes to
 * plk_tmp.o, open_linker_output reads that file, and load_object_image splits the result into
 * headers, section bytes, relocations and symbols. The SymbolName tests skip the disk and hand the
 * bytes straight to read_symbol_table. Runs that must fail go through run_exit, which gives the
 * status and message to compare. Opening the output also arms the cleanup state, which lasts from
 * one round of a loop to the next unless it is reset.
 */
#include "coff/object_image.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "support/cleanup_registry.hpp"
#include "support/failure.hpp"
#include "testlib/coff_builder.hpp"
#include "testlib/le_bytes.hpp"
#include "testlib/process.hpp"
#include "testlib/run_exit.hpp"

namespace plk {
namespace {

using test::CoffBuilder;
using test::CoffSymbol;
using test::run_exit;
namespace coff = test::coff;
using test::get_u16;
using test::get_u32;
using test::set_u16;
using test::set_u32;

// Compared whole, newline included. This message starts with the program's name, while the one
// about sections starts with the file's name, so the two cannot share a prefix.
const std::string corrupt_message = "ruz3iva: linker output file `plk_tmp.o' is corrupt\n";
const std::string sections_message = "plk_tmp.o: linker output file has more than one section\n";

// The section header has no offset field of its own: it follows the optional header, whose length
// is f_opthdr. With f_opthdr 0 it starts at 20, with 28 at 48. The length is read from the bytes
// passed in, so a patch to f_opthdr moves the result.
size_t section_header_at(const std::vector<uint8_t>& file) {
    return coff::file_header_size + get_u16(file.data() + coff::f_opthdr_at);
}

// No header field points to the string table; it starts right behind the last symbol entry. Six
// entries of 18 bytes put it 108 bytes after f_symptr. The result follows the current f_symptr and
// f_nsyms, so it must be taken before either is patched. The count is widened to size_t so that
// the product does not wrap at 32 bits.
size_t string_table_at(const std::vector<uint8_t>& file) {
    return get_u32(file.data() + coff::f_symptr_at) +
           coff::symbol_size * size_t{get_u32(file.data() + coff::f_nsyms_at)};
}

// Each test runs in a folder of its own, where plk_tmp.o is written.
class ObjectImageTest : public test::InTempDir {
  protected:
    // A failed ASSERT_TRUE leaves only this function, not the test that called it, so the caller
    // still goes on to open the file.
    static void put(const std::vector<uint8_t>& bytes) {
        ASSERT_TRUE(test::write_file(tmp_object_name, bytes));
    }
    // For files that must load: the loader runs without run_exit around it. Files that must fail
    // go through load_exit.
    static ObjectImage load(const std::vector<uint8_t>& bytes) {
        put(bytes);
        return load_object_image(open_linker_output());
    }
    // The run's end when `bytes` are opened and loaded as the linker output.
    static std::optional<RunExit> load_exit(const std::vector<uint8_t>& bytes) {
        put(bytes);
        // Both steps run inside run_exit, so a caller need not know whether opening or loading
        // finds the damage.
        return run_exit([] { load_object_image(open_linker_output()); });
    }
};

// A typical linker output: code with relocations, symbols with names of every kind.
CoffBuilder typical_output() {
    // Twelve distinct bytes, so that a wrong contents offset or length shows up in the comparison.
    // Several tests rely on this length of 12 and on the symbol indices below.
    CoffBuilder b = test::single_section(
        {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C});
    // The auxiliary entry takes index 1, so the symbols added next have the indices 2, 3, 4 and 5.
    b.add_symbol(
        {.name = ".text", .value = 0, .sclass = coff::c_stat, .numaux = 1, .aux_fill = 0x5F});
    b.add_symbol({.name = "_eightch", .value = 4});  // exactly 8 bytes inline
    b.add_symbol({.name = "_init", .value = 8});     // short inline
    b.add_symbol({.name = "_a_rather_long_function_name", .value = 2});
    // Six characters would fit inline; forcing the name into the string table shows that the form
    // of the entry, not the length of the name, decides where it is read.
    b.add_symbol({.name = "_short", .value = 0, .scnum = 0, .force_string_table = true});
    // Each entry gives the address, the symbol index and the type, in that order.
    b.sections[0].relocations = {
        {0, 4, coff::reloc_addr32}, {4, 6, coff::reloc_rel32}, {8, 2, coff::reloc_addr32}};
    return b;
}

TEST_F(ObjectImageTest, LoadsSectionSymbolsAndRelocations) {
    CoffBuilder b = typical_output();
    ObjectImage image = load(b.build());
    // A successful open arms the cleanup too, since plk_tmp.o is there to be removed from then on.
    EXPECT_TRUE(cleanup_armed());

    EXPECT_EQ(image.file_header.f_nscns, 1);
    EXPECT_EQ(image.section_header.s_size, 12u);
    EXPECT_EQ(std::vector<uint8_t>(image.section_bytes.begin(), image.section_bytes.end()),
              b.sections[0].contents);

    ASSERT_EQ(image.reloc_count, 3u);
    ASSERT_EQ(image.relocations.size(), 3u);
    RelocationEntry r = image.relocations[1];
    EXPECT_EQ(r.r_vaddr, 4u);
    EXPECT_EQ(r.r_symndx, 6u);
    EXPECT_EQ(r.r_type, coff::reloc_rel32);

    // Index 1 is the auxiliary entry of .text; names are asked only at real entries.
    ASSERT_EQ(image.symbols.count, 6u);
    const std::vector<std::pair<uint32_t, std::string>> names = {
        {0, ".text"},
        {2, "_eightch"},
        {3, "_init"},
        {4, "_a_rather_long_function_name"},
        {5, "_short"}};
    for (const auto& [index, name] : names) {
        std::optional<std::string_view> got = symbol_name(image.symbols, index);
        ASSERT_TRUE(got) << index;
        EXPECT_EQ(*got, name) << index;
    }
    // The entries keep the file's numbering, auxiliary ones included: 2 is _eightch, 3 is _init
    // and 5 is _short.
    EXPECT_EQ(image.symbols.entries[0].n_numaux, 1);
    EXPECT_EQ(image.symbols.entries[2].n_value, 4u);
    EXPECT_EQ(image.symbols.entries[5].n_scnum, 0);
    EXPECT_EQ(image.symbols.entries[3].n_sclass, coff::c_ext);
}

TEST_F(ObjectImageTest, SectionHeaderFollowsTheOptionalHeader) {
    for (uint16_t opthdr : {0, 28}) {
        CoffBuilder b = typical_output();
        b.opthdr = opthdr;
        std::vector<uint8_t> file = b.build();
        // Bytes that would pass for a section header, in the optional header's place.
        for (size_t i = 0; i < opthdr; ++i) file[coff::file_header_size + i] = 0xEE;
        ObjectImage image = load(file);
        // A loader that ignored f_opthdr would take the header from offset 20 and, in the round
        // with 28 filler bytes, find 0xEEEEEEEE as the size.
        EXPECT_EQ(image.section_header.s_size, 12u) << opthdr;
        EXPECT_EQ(image.section_bytes[0], 0x01) << opthdr;
        EXPECT_EQ(image.reloc_count, 3u) << opthdr;
    }
}

TEST_F(ObjectImageTest, TablesAreTakenFromTheirOffsetsInAnyOrder) {
    // Move the symbol and string tables in front of the section contents.
    std::vector<uint8_t> file = typical_output().build();
    size_t sh = section_header_at(file);
    size_t tables_at = get_u32(file.data() + coff::f_symptr_at);
    size_t contents_at = get_u32(file.data() + sh + coff::s_scnptr_at);
    // The new order is headers, symbols, strings, contents, relocations. This first part holds the
    // headers alone, up to where the contents began.
    std::vector<uint8_t> moved(file.begin(), file.begin() + static_cast<long>(contents_at));
    moved.insert(moved.end(), file.begin() + static_cast<long>(tables_at), file.end());
    size_t new_contents_at = moved.size();
    // The range up to the old symbol table holds the contents and the relocations behind them, so
    // both move together.
    moved.insert(moved.end(), file.begin() + static_cast<long>(contents_at),
                 file.begin() + static_cast<long>(tables_at));
    // All three offsets must follow the move: the symbols now start where the contents did, and
    // the relocations come right after the 12 content bytes.
    set_u32(moved.data() + coff::f_symptr_at, static_cast<uint32_t>(contents_at));
    set_u32(moved.data() + sh + coff::s_scnptr_at, static_cast<uint32_t>(new_contents_at));
    set_u32(moved.data() + sh + coff::s_relptr_at, static_cast<uint32_t>(new_contents_at + 12));

    ObjectImage image = load(moved);
    // The last content byte and the last relocation are checked, as an offset or length that is
    // slightly off would miss them.
    EXPECT_EQ(image.section_bytes[11], 0x0C);
    EXPECT_EQ(image.relocations[2].r_symndx, 2u);
    EXPECT_EQ(symbol_name(image.symbols, 4).value_or("?"), "_a_rather_long_function_name");
}

TEST_F(ObjectImageTest, EmptyTables) {
    // No symbols, no names, no relocations: f_nsyms 0 still has its 4-byte string-table size.
    CoffBuilder b = test::single_section({0x90});
    std::vector<uint8_t> file = b.build();
    size_t sh = section_header_at(file);
    EXPECT_EQ(get_u32(file.data() + coff::f_nsyms_at), 0u);
    // s_relptr is not looked at when there is nothing to read there.
    set_u32(file.data() + sh + coff::s_relptr_at, 0xFFFFFFF0);
    ObjectImage image = load(file);
    EXPECT_EQ(image.symbols.count, 0u);
    EXPECT_TRUE(image.symbols.entries.empty());
    // The table keeps its 4-byte size field, so name offsets, which count from that field, index
    // it directly.
    ASSERT_EQ(image.symbols.strings.size(), 4u);
    EXPECT_EQ(image.reloc_count, 0u);
    EXPECT_TRUE(image.relocations.empty());
    EXPECT_EQ(symbol_name(image.symbols, 0), std::nullopt);
}

// A section without stored contents is a length only, however large it declares itself.
TEST_F(ObjectImageTest, UnstoredSectionIsALength) {
    // The second size, close to 4 GiB, is far larger than the file, so the load succeeds only if
    // no contents are looked for.
    for (uint32_t size : {64u, 0xFFFFFFF0u}) {
        CoffBuilder b;
        test::CoffSection bss;
        bss.name = ".bss";
        bss.size = size;
        bss.stored = false;
        bss.flags = 0x80;
        b.sections.push_back(bss);
        b.add_symbol({.name = ".bss", .value = 0, .sclass = coff::c_stat});
        ObjectImage image = load(b.build());
        EXPECT_EQ(image.section_header.s_size, size);
        EXPECT_TRUE(image.section_bytes.empty()) << size;
        EXPECT_EQ(symbol_name(image.symbols, 0).value_or("?"), ".bss");
    }
}

TEST_F(ObjectImageTest, RelocationCountBeyond16Bits) {
    // 65,535 entries fit s_nreloc; one more needs the count entry in front of the real ones.
    for (uint32_t count : {65535u, 65536u, 70000u}) {
        // Four bytes of contents per relocation keep each address 4 * i inside the section.
        CoffBuilder b = test::single_section(std::vector<uint8_t>(4 * size_t{count}, 0));
        b.add_symbol({.name = "_sym", .scnum = 0});
        for (uint32_t i = 0; i < count; ++i) b.sections[0].relocations.push_back({4 * i, 0, 6});
        std::vector<uint8_t> file = b.build();
        size_t sh = section_header_at(file);
        // s_nreloc reads 0xFFFF in all three rounds; only the flag tells a true count of 65,535
        // from a count that is stored in the extra entry.
        EXPECT_EQ(get_u16(file.data() + sh + coff::s_nreloc_at), 0xFFFF);
        EXPECT_EQ((get_u32(file.data() + sh + coff::s_flags_at) & coff::nreloc_overflow) != 0,
                  count > 65535);

        ObjectImage image = load(file);
        ASSERT_EQ(image.reloc_count, count);
        ASSERT_EQ(image.relocations.size(), size_t{count});
        // Address 0 at index 0 shows that the count entry was skipped, since its address field
        // holds the count. For 65,536 relocations the last address is 4 * 65,535 = 262,140.
        EXPECT_EQ(image.relocations[0].r_vaddr, 0u);
        EXPECT_EQ(image.relocations[0].r_type, coff::reloc_addr32);
        EXPECT_EQ(image.relocations[count - 1].r_vaddr, 4 * (count - 1));
    }
}

TEST_F(ObjectImageTest, OverflowFlagWithoutFullCountIsAnOrdinaryCount) {
    CoffBuilder b = typical_output();
    std::vector<uint8_t> file = b.build();
    size_t sh = section_header_at(file);
    // The flag is added to those already set. With s_nreloc at 3 it must not turn the first real
    // relocation into a count entry.
    set_u32(file.data() + sh + coff::s_flags_at,
            get_u32(file.data() + sh + coff::s_flags_at) | coff::nreloc_overflow);
    ObjectImage image = load(file);
    EXPECT_EQ(image.reloc_count, 3u);
    EXPECT_EQ(image.relocations[0].r_symndx, 4u);
}

TEST_F(ObjectImageTest, OpenFailures) {
    // No file at all: nothing to clean up yet.
    std::optional<RunExit> exit = run_exit([] { open_linker_output(); });
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, -2);
    EXPECT_EQ(exit->message, "ruz3iva: cannot open linker output file `plk_tmp.o'\n");
    EXPECT_FALSE(cleanup_armed());

    for (uint16_t sections : {0, 2}) {
        // Without the reset, the second round would find the cleanup still armed by the first and
        // prove nothing.
        reset_cleanup_state();
        std::vector<uint8_t> file = typical_output().build();
        set_u16(file.data() + coff::f_nscns_at, sections);
        put(file);
        exit = run_exit([] { open_linker_output(); });
        ASSERT_TRUE(exit) << sections;
        EXPECT_EQ(exit->status, -2);
        EXPECT_EQ(exit->message, sections_message);
        // The cleanup must be armed before the number of sections is tested, or the rejected file
        // would be left behind.
        EXPECT_TRUE(cleanup_armed()) << "plk_tmp.o must go at exit";
    }
}

TEST_F(ObjectImageTest, ReopenSkipsTheSectionTestAndDoesNotArm) {
    std::vector<uint8_t> file = typical_output().build();
    set_u16(file.data() + coff::f_nscns_at, 2);
    put(file);
    // Two sections would end the run in open_linker_output; here the same file is returned with
    // its bytes unchanged.
    LinkerOutput output = reopen_linker_output();
    EXPECT_EQ(output.file_header.f_nscns, 2);
    EXPECT_EQ(output.bytes, file);
    EXPECT_FALSE(cleanup_armed());

    ASSERT_EQ(std::remove(tmp_object_name), 0);
    std::optional<RunExit> exit = run_exit([] { reopen_linker_output(); });
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->message, "ruz3iva: cannot open linker output file `plk_tmp.o'\n");
}

TEST_F(ObjectImageTest, EveryTruncationIsCorrupt) {
    // The string table comes last, so a file cut anywhere misses part of a table.
    std::vector<uint8_t> file = typical_output().build();
    // The full length is left out because that file loads. Length 0 counts as corrupt, not as a
    // file that cannot be opened.
    for (size_t length = 0; length < file.size(); ++length) {
        reset_cleanup_state();
        std::vector<uint8_t> cut(file.begin(), file.begin() + static_cast<long>(length));
        std::optional<RunExit> exit = load_exit(cut);
        ASSERT_TRUE(exit) << length;
        EXPECT_EQ(exit->status, -2) << length;
        EXPECT_EQ(exit->message, corrupt_message) << length;
    }
}

TEST_F(ObjectImageTest, InconsistentFieldsAreCorrupt) {
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas in the table must not capture anything.
        void (*patch)(std::vector<uint8_t>&);
    };
    // Each patch breaks one rule of an otherwise valid file. A string table size below 4 cannot
    // even cover its own size field. The count 0xE38E38E4 times 18 bytes is 2^36 + 8, which would
    // shrink to a harmless 8 in 32-bit arithmetic.
    const Case cases[] = {
        {"string table size 0", [](auto& f) { set_u32(f.data() + string_table_at(f), 0); }},
        {"string table size 3", [](auto& f) { set_u32(f.data() + string_table_at(f), 3); }},
        {"string table size past the end",
         [](auto& f) {
             size_t at = string_table_at(f);
             // One byte more than the file has left from the table's start, the smallest excess
             // there is.
             set_u32(f.data() + at, static_cast<uint32_t>(f.size() - at + 1));
         }},
        {"symbol count past the end",
         [](auto& f) {
             // Two more entries move the expected start of the string table 36 bytes on, so its
             // size is read from the wrong place.
             set_u32(f.data() + coff::f_nsyms_at, get_u32(f.data() + coff::f_nsyms_at) + 2);
         }},
        {"symbol count overflowing 32 bits",
         [](auto& f) { set_u32(f.data() + coff::f_nsyms_at, 0xE38E38E4); }},
        {"symbol table past the end",
         [](auto& f) { set_u32(f.data() + coff::f_symptr_at, static_cast<uint32_t>(f.size())); }},
        {"optional header hides the section header",
         [](auto& f) {
             // The section header would start at 20 + size - 30, which leaves 10 bytes of the 40
             // it needs.
             set_u16(f.data() + coff::f_opthdr_at, static_cast<uint16_t>(f.size() - 30));
         }},
        {"section contents past the end",
         [](auto& f) {
             size_t sh = section_header_at(f);
             // Only 4 of the 12 content bytes fit before the end of the file.
             set_u32(f.data() + sh + coff::s_scnptr_at, static_cast<uint32_t>(f.size() - 4));
         }},
        {"section size past the end",
         [](auto& f) { set_u32(f.data() + section_header_at(f) + coff::s_size_at, 0xFFFFFFFF); }},
        {"relocations past the end",
         [](auto& f) {
             size_t sh = section_header_at(f);
             // Room for one 10-byte relocation where the header declares three.
             set_u32(f.data() + sh + coff::s_relptr_at, static_cast<uint32_t>(f.size() - 10));
         }},
        {"relocation count past the end",
         [](auto& f) { set_u16(f.data() + section_header_at(f) + coff::s_nreloc_at, 0xFFF0); }},
        {"overflow count entry of zero",
         [](auto& f) {
             size_t sh = section_header_at(f);
             set_u16(f.data() + sh + coff::s_nreloc_at, 0xFFFF);
             set_u32(f.data() + sh + coff::s_flags_at, coff::nreloc_overflow);
             // The first relocation's address field now serves as the count. That count includes
             // the entry holding it, so zero is impossible.
             set_u32(f.data() + get_u32(f.data() + sh + coff::s_relptr_at), 0);
         }},
        {"overflow count past the end",
         [](auto& f) {
             size_t sh = section_header_at(f);
             set_u16(f.data() + sh + coff::s_nreloc_at, 0xFFFF);
             set_u32(f.data() + sh + coff::s_flags_at, coff::nreloc_overflow);
             set_u32(f.data() + get_u32(f.data() + sh + coff::s_relptr_at), 0xFFFFFFFF);
         }},
    };
    for (const Case& c : cases) {
        // Built afresh for each case, so that one patch never hides behind another.
        std::vector<uint8_t> file = typical_output().build();
        c.patch(file);
        std::optional<RunExit> exit = load_exit(file);
        ASSERT_TRUE(exit) << c.what;
        EXPECT_EQ(exit->status, -2) << c.what;
        EXPECT_EQ(exit->message, corrupt_message) << c.what;
    }
}

TEST(SymbolName, OffsetsIntoTheStringTable) {
    CoffBuilder b = test::single_section({});
    b.add_symbol({.name = "_first_long_name", .scnum = 0});
    b.add_symbol({.name = "_x", .scnum = 0});  // patched below
    std::vector<uint8_t> file = b.build();
    FileHeader header = *record_at<FileHeader>(file, 0);
    // Entry 1 begins one symbol size after the table's start; its first 8 bytes are the name field
    // patched in the loop.
    size_t entry1 = header.f_symptr + coff::symbol_size;
    size_t strings_size = get_u32(file.data() + string_table_at(file));

    struct Case {
        uint32_t offset;
        std::optional<std::string_view> name;
    };
    // The table is 21 bytes long: 4 for the size, 16 for _first_long_name and 1 for its
    // terminator. Offset 11 skips the size and "_first_", offset 20 is the terminator and 21 is
    // the first one outside. Offset 0 gives an empty name only because the size field is cleared;
    // its low byte would otherwise read as a character.
    const Case cases[] = {
        {0, ""},                                        // the cleared size field
        {3, ""},                                        // inside the size field
        {4, "_first_long_name"},                        // the first name
        {11, "long_name"},                              // the tail of a name is a name
        {static_cast<uint32_t>(strings_size - 1), ""},  // the last terminator
        {static_cast<uint32_t>(strings_size), std::nullopt},
        {0xFFFFFFFF, std::nullopt},
    };
    for (const Case& c : cases) {
        // Four zero bytes mark a name kept in the string table; the next four bytes are its
        // offset.
        set_u32(file.data() + entry1, 0);
        set_u32(file.data() + entry1 + 4, c.offset);
        std::optional<SymbolTable> table = read_symbol_table(file, header);
        ASSERT_TRUE(table);
        EXPECT_EQ(symbol_name(*table, 1), c.name) << c.offset;
    }

    // A name without its terminator inside the table.
    file.back() = 'z';
    std::optional<SymbolTable> table = read_symbol_table(file, header);
    ASSERT_TRUE(table);
    set_u32(file.data() + entry1 + 4, 4);
    EXPECT_EQ(symbol_name(*table, 1), std::nullopt);
    EXPECT_EQ(symbol_name(*table, 2), std::nullopt) << "index beyond the table";
}

TEST(SymbolName, InlineNamesEndAtTheFirstZeroOrAfterEightBytes) {
    CoffBuilder b = test::single_section({});
    // Eight characters fill the field and leave no terminator, so reading must stop there and not
    // run on into the symbol's value.
    b.add_symbol({.name = "12345678"});
    b.add_symbol({.name = "_init"});
    std::vector<uint8_t> file = b.build();
    FileHeader header = *record_at<FileHeader>(file, 0);
    // Bytes after an early zero do not count.
    file[header.f_symptr + coff::symbol_size + 6] = 'Q';
    // In entry 1, _init takes bytes 0 to 4 and byte 5 is zero, so the Q at byte 6 must not become
    // part of the name.
    std::optional<SymbolTable> table = read_symbol_table(file, header);
    ASSERT_TRUE(table);
    EXPECT_EQ(symbol_name(*table, 0).value_or("?"), "12345678");
    EXPECT_EQ(symbol_name(*table, 1).value_or("?"), "_init");
}

}  // namespace
}  // namespace plk
