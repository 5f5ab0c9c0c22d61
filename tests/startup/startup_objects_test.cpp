#include "startup/startup_objects.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "coff/coff_records.hpp"
#include "coff/object_image.hpp"
#include "testlib/coff_builder.hpp"
#include "testlib/le_bytes.hpp"
#include "testlib/process.hpp"

namespace {

using plk::RelocationEntry;

struct ExpectedSymbol {
    uint32_t index;
    std::string name;
    int16_t scnum;
    uint8_t sclass;
    uint8_t numaux;
};

struct ExpectedObject {
    std::string label;
    bool startup;  // init_object_table, else fini_object_table
    int variant;
    size_t size;
    uint32_t bss_size;
    std::string text_hex;  // the code, without the trailing no-operation fill
    uint32_t text_size;
    std::vector<RelocationEntry> relocations;
    uint32_t nsyms;
    std::vector<ExpectedSymbol> symbols;
    uint32_t string_table_size;
};

std::vector<uint8_t> hex_bytes(const std::string& hex, uint32_t fill_to) {
    std::vector<uint8_t> out;
    std::istringstream in(hex);
    std::string word;
    while (in >> word) out.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
    out.resize(fill_to, 0x90);
    return out;
}

const std::string walk = "53 BB 00 00 00 00 81 FB 00 00 00 00 73 07 FF 13 83 C3 04 EB F1 5B";

ExpectedSymbol routine(const char* name, uint32_t index) {
    return {index, name, 1, 2, 0};
}
ExpectedSymbol outside(const char* name, uint32_t index) {
    return {index, name, 0, 2, 0};
}
const ExpectedSymbol bss_symbol{0, ".bss", 3, 3, 1};

const std::vector<ExpectedObject>& expected_objects() {
    static const std::vector<ExpectedObject> objects = {
        {"init1",
         true,
         1,
         283,
         0,
         walk + " C3",
         32,
         {{2, 1, 6}, {8, 2, 6}},
         3,
         {routine("_init", 0), outside("zorva_first_ctor", 1), outside("zorva_last_ctor", 2)},
         37},
        {"init2",
         true,
         2,
         339,
         32,
         "68 00 00 00 00 68 00 00 00 00 E8 F1 FF FF FF 58 5A C3",
         32,
         {{1, 0, 6}, {6, 3, 6}, {11, 4, 20}},
         5,
         {bss_symbol, routine("_init", 2), outside("___EH_FRAME_BEGIN__", 3),
          outside("___register_frame_info", 4)},
         47},
        {"init3",
         true,
         3,
         444,
         32,
         "68 00 00 00 00 68 00 00 00 00 E8 F1 FF FF FF 58 5A " + walk + " C3",
         48,
         {{1, 0, 6}, {6, 3, 6}, {11, 4, 20}, {19, 5, 6}, {25, 6, 6}},
         7,
         {bss_symbol, routine("_init", 2), outside("___EH_FRAME_BEGIN__", 3),
          outside("___register_frame_info", 4), outside("zorva_first_ctor", 5),
          outside("zorva_last_ctor", 6)},
         80},
        {"init4",
         true,
         4,
         288,
         32,
         "68 00 00 00 00 68 00 00 00 00 E8 03 00 00 00 58 5A C3 55 89 E5 5D C3",
         32,
         {{1, 0, 6}, {6, 3, 6}},
         4,
         {bss_symbol, routine("_init", 2), outside("___EH_FRAME_BEGIN__", 3)},
         24},
        {"init5",
         true,
         5,
         393,
         32,
         "68 00 00 00 00 68 00 00 00 00 E8 19 00 00 00 58 5A " + walk + " C3 55 89 E5 5D C3",
         48,
         {{1, 0, 6}, {6, 3, 6}, {19, 4, 6}, {25, 5, 6}},
         6,
         {bss_symbol, routine("_init", 2), outside("___EH_FRAME_BEGIN__", 3),
          outside("zorva_first_ctor", 4), outside("zorva_last_ctor", 5)},
         57},
        {"fini1",
         false,
         1,
         283,
         0,
         walk + " C3",
         32,
         {{2, 1, 6}, {8, 2, 6}},
         3,
         {routine("_fini", 0), outside("zorva_first_dtor", 1), outside("zorva_last_dtor", 2)},
         37},
        {"fini2",
         false,
         2,
         279,
         0,
         "68 00 00 00 00 E8 F6 FF FF FF 58 C3",
         16,
         {{1, 1, 6}, {6, 2, 20}},
         3,
         {routine("_fini", 0), outside("___EH_FRAME_BEGIN__", 1),
          outside("___deregister_frame_info", 2)},
         49},
        {"fini3",
         false,
         3,
         400,
         0,
         walk + " 68 00 00 00 00 E8 E0 FF FF FF 58 C3",
         48,
         {{2, 1, 6}, {8, 2, 6}, {23, 3, 6}, {28, 4, 20}},
         5,
         {routine("_fini", 0), outside("zorva_first_dtor", 1), outside("zorva_last_dtor", 2),
          outside("___EH_FRAME_BEGIN__", 3), outside("___deregister_frame_info", 4)},
         82},
        {"fini4",
         false,
         4,
         242,
         0,
         "68 00 00 00 00 E8 02 00 00 00 58 C3 55 89 E5 5D C3",
         32,
         {{1, 1, 6}},
         2,
         {routine("_fini", 0), outside("___EH_FRAME_BEGIN__", 1)},
         24},
        {"fini5",
         false,
         5,
         347,
         0,
         walk + " 68 00 00 00 00 E8 02 00 00 00 58 C3 55 89 E5 5D C3",
         48,
         {{2, 1, 6}, {8, 2, 6}, {23, 3, 6}},
         4,
         {routine("_fini", 0), outside("zorva_first_dtor", 1), outside("zorva_last_dtor", 2),
          outside("___EH_FRAME_BEGIN__", 3)},
         57},
    };
    return objects;
}

std::span<const uint8_t> object_bytes(const ExpectedObject& e) {
    return e.startup ? plk::init_object_table[e.variant] : plk::fini_object_table[e.variant];
}

// Test names show the object's label, not its bytes.
void PrintTo(const ExpectedObject& object, std::ostream* out) {
    *out << object.label;
}

class StartupObject : public ::testing::TestWithParam<ExpectedObject> {};

TEST_P(StartupObject, ReadsBackAsListed) {
    const ExpectedObject& e = GetParam();
    std::span<const uint8_t> bytes = object_bytes(e);
    ASSERT_EQ(bytes.size(), e.size);

    auto fh = plk::record_at<plk::FileHeader>(bytes, 0);
    ASSERT_TRUE(fh);
    EXPECT_EQ(fh->f_magic, 0x014C);
    EXPECT_EQ(fh->f_nscns, 3);
    EXPECT_EQ(fh->f_timdat, 0u);
    EXPECT_EQ(fh->f_opthdr, 0);
    EXPECT_EQ(fh->f_flags, 0x0104);
    EXPECT_EQ(fh->f_nsyms, e.nsyms);

    const char* names[3] = {".text", ".data", ".bss"};
    const uint32_t flags[3] = {0x20, 0x40, 0x80};
    std::optional<plk::SectionHeader> text;
    for (int k = 0; k < 3; ++k) {
        auto sh = plk::record_at<plk::SectionHeader>(bytes, 20 + 40 * k);
        ASSERT_TRUE(sh);
        std::array<uint8_t, 8> name{};
        for (size_t i = 0; names[k][i]; ++i) name[i] = static_cast<uint8_t>(names[k][i]);
        EXPECT_EQ(sh->s_name, name) << names[k];
        EXPECT_EQ(sh->s_flags, flags[k]);
        EXPECT_EQ(sh->s_paddr | sh->s_vaddr | sh->s_lnnoptr | sh->s_nlnno, 0u);
        if (k == 0) {
            text = *sh;
        } else {
            EXPECT_EQ(sh->s_scnptr | sh->s_relptr | sh->s_nreloc, 0u);
            EXPECT_EQ(sh->s_size, k == 1 ? 0u : e.bss_size);
        }
    }
    EXPECT_EQ(text->s_size, e.text_size);
    EXPECT_EQ(text->s_scnptr, 140u);
    EXPECT_EQ(text->s_relptr, 140 + e.text_size);
    ASSERT_EQ(text->s_nreloc, e.relocations.size());
    EXPECT_EQ(fh->f_symptr, 140 + text->s_size + 10u * text->s_nreloc);

    std::vector<uint8_t> code(bytes.begin() + 140, bytes.begin() + 140 + text->s_size);
    EXPECT_EQ(code, hex_bytes(e.text_hex, e.text_size));

    for (size_t j = 0; j < e.relocations.size(); ++j) {
        auto r = plk::record_at<plk::RelocationEntry>(bytes, text->s_relptr + 10 * j);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->r_vaddr, e.relocations[j].r_vaddr) << "relocation " << j;
        EXPECT_EQ(r->r_symndx, e.relocations[j].r_symndx) << "relocation " << j;
        EXPECT_EQ(r->r_type, e.relocations[j].r_type) << "relocation " << j;
    }

    // The string table closes the file: its size field counts every byte left.
    size_t strings_at = fh->f_symptr + 18 * fh->f_nsyms;
    ASSERT_LE(strings_at + 4, bytes.size());
    EXPECT_EQ(plk::test::get_u32(bytes.data() + strings_at), bytes.size() - strings_at);
    EXPECT_EQ(plk::test::get_u32(bytes.data() + strings_at), e.string_table_size);

    auto table = plk::read_symbol_table(bytes, *fh);
    ASSERT_TRUE(table);
    ASSERT_EQ(table->count, e.nsyms);
    size_t listed = 0;
    for (uint32_t i = 0; i < table->count; ++i) {
        plk::SymbolEntry entry = table->entries[i];
        ASSERT_LT(listed, e.symbols.size());
        const ExpectedSymbol& want = e.symbols[listed++];
        ASSERT_EQ(want.index, i);
        auto name = plk::symbol_name(*table, i);
        ASSERT_TRUE(name);
        EXPECT_EQ(*name, want.name);
        EXPECT_EQ(entry.n_value, 0u);
        EXPECT_EQ(entry.n_type, 0);
        EXPECT_EQ(entry.n_scnum, want.scnum) << want.name;
        EXPECT_EQ(entry.n_sclass, want.sclass) << want.name;
        EXPECT_EQ(entry.n_numaux, want.numaux) << want.name;
        // Outside names live in the string table; the routine and .bss are inline.
        EXPECT_EQ(entry.n_zeroes() == 0, want.scnum == 0) << want.name;
        if (entry.n_numaux == 1) {
            // The .bss auxiliary entry: the section length, then zeros.
            const uint8_t* aux = bytes.data() + fh->f_symptr + 18 * (i + 1);
            EXPECT_EQ(plk::test::get_u32(aux), 32u);
            for (int b = 4; b < 18; ++b) EXPECT_EQ(aux[b], 0) << "aux byte " << b;
        }
        i += entry.n_numaux;
    }
    EXPECT_EQ(listed, e.symbols.size());
}

// objdump as an independent reader: the disassembly, the relocations it attaches and the symbol
// names must be what the code pieces describe.
std::string hex(uint32_t v) {
    std::ostringstream out;
    out << std::hex << v;
    return out.str();
}

struct Listing {
    std::vector<std::string> lines;
    void add(const std::string& line) { lines.push_back(line); }
    void reloc(uint32_t at, const std::string& type, const std::string& symbol) {
        add(hex(at) + ": " + type + " " + symbol);
    }
    void walk(uint32_t at, const std::string& first, const std::string& last) {
        add("push %ebx");
        add("mov $0x0,%ebx");
        reloc(at + 2, "dir32", first);
        add("cmp $0x0,%ebx");
        reloc(at + 8, "dir32", last);
        add("jae " + hex(at + 21));
        add("call *(%ebx)");
        add("add $0x4,%ebx");
        add("jmp " + hex(at + 6));
        add("pop %ebx");
    }
    // The call goes to `target`; with a routine name it carries a PC-relative relocation.
    void register_call(uint32_t target, const std::string& routine_name) {
        add("push $0x0");
        reloc(1, "dir32", ".bss");
        add("push $0x0");
        reloc(6, "dir32", "___EH_FRAME_BEGIN__");
        add("call " + hex(target));
        if (!routine_name.empty()) reloc(11, "DISP32", routine_name);
        add("pop %eax");
        add("pop %edx");
    }
    void deregister_call(uint32_t at, uint32_t target, const std::string& routine_name) {
        add("push $0x0");
        reloc(at + 1, "dir32", "___EH_FRAME_BEGIN__");
        add("call " + hex(target));
        if (!routine_name.empty()) reloc(at + 6, "DISP32", routine_name);
        add("pop %eax");
    }
    void empty() {
        add("push %ebp");
        add("mov %esp,%ebp");
        add("pop %ebp");
        add("ret");
    }
    void fill(int count) {
        for (int i = 0; i < count; ++i) add("nop");
    }
};

Listing expected_listing(const std::string& label) {
    Listing l;
    const std::string fc = "zorva_first_ctor", lc = "zorva_last_ctor";
    const std::string fd = "zorva_first_dtor", ld = "zorva_last_dtor";
    if (label == "init1" || label == "fini1") {
        l.walk(0, label == "init1" ? fc : fd, label == "init1" ? lc : ld);
        l.add("ret");
        l.fill(9);
    } else if (label == "init2") {
        l.register_call(0, "___register_frame_info");
        l.add("ret");
        l.fill(14);
    } else if (label == "init3") {
        l.register_call(0, "___register_frame_info");
        l.walk(17, fc, lc);
        l.add("ret");
        l.fill(8);
    } else if (label == "init4") {
        l.register_call(18, "");
        l.add("ret");
        l.empty();
        l.fill(9);
    } else if (label == "init5") {
        l.register_call(40, "");
        l.walk(17, fc, lc);
        l.add("ret");
        l.empty();
        l.fill(3);
    } else if (label == "fini2") {
        l.deregister_call(0, 0, "___deregister_frame_info");
        l.add("ret");
        l.fill(4);
    } else if (label == "fini3") {
        l.walk(0, fd, ld);
        l.deregister_call(22, 0, "___deregister_frame_info");
        l.add("ret");
        l.fill(14);
    } else if (label == "fini4") {
        l.deregister_call(0, 12, "");
        l.add("ret");
        l.empty();
        l.fill(15);
    } else if (label == "fini5") {
        l.walk(0, fd, ld);
        l.deregister_call(22, 34, "");
        l.add("ret");
        l.empty();
        l.fill(9);
    }
    return l;
}

std::string squeeze(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == ' ' || c == '\t') {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

TEST_P(StartupObject, DisassemblesWithObjdump) {
    const std::string objdump = "i686-w64-mingw32-objdump";
    if (!plk::test::on_path(objdump)) GTEST_SKIP() << objdump << " not installed";
    const ExpectedObject& e = GetParam();
    plk::test::TempDir dir;
    std::span<const uint8_t> bytes = object_bytes(e);
    std::string path = dir.file(e.label + ".o");
    ASSERT_TRUE(plk::test::write_file(path, std::vector<uint8_t>(bytes.begin(), bytes.end())));
    plk::test::RunResult run = plk::test::run_program({objdump, "-d", "-r", "-t", path});
    ASSERT_EQ(run.status, 0) << run.err;

    // Instruction lines "   a:\te8 f1 ff ff ff \tcall   0 <_init>" and relocation lines
    // "\t\t\tb: DISP32\t___register_frame_info"; symbol lines "[  2](sec  1)...(nx 0) 0x0 _init".
    static const std::regex instruction(R"(^\s*[0-9a-f]+:\t[0-9a-f ]+\t(.*)$)");
    static const std::regex relocation(R"(^\t\t\t([0-9a-f]+: \S+\t.*)$)");
    static const std::regex symbol(
        R"(^\[\s*(\d+)\]\(sec\s+(-?\d+)\).*\(scl\s+(\d+)\) \(nx (\d+)\) 0x[0-9a-f]+ (.*)$)");
    std::vector<std::string> disassembly;
    std::vector<ExpectedSymbol> symbols;
    std::istringstream in(run.out);
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_match(line, m, symbol)) {
            symbols.push_back({static_cast<uint32_t>(std::stoul(m[1])), m[5],
                               static_cast<int16_t>(std::stoi(m[2])),
                               static_cast<uint8_t>(std::stoi(m[3])),
                               static_cast<uint8_t>(std::stoi(m[4]))});
        } else if (std::regex_match(line, m, relocation)) {
            disassembly.push_back(squeeze(m[1]));
        } else if (std::regex_match(line, m, instruction)) {
            // Drop objdump's symbolic target "<_init+0x26>"; the hex target stays.
            std::string text = std::regex_replace(std::string(m[1]), std::regex(R"( <[^>]*>)"), "");
            disassembly.push_back(squeeze(text));
        }
    }
    EXPECT_EQ(disassembly, expected_listing(e.label).lines) << run.out;

    ASSERT_EQ(symbols.size(), e.symbols.size()) << run.out;
    for (size_t i = 0; i < symbols.size(); ++i) {
        EXPECT_EQ(symbols[i].index, e.symbols[i].index);
        EXPECT_EQ(symbols[i].name, e.symbols[i].name);
        EXPECT_EQ(symbols[i].scnum, e.symbols[i].scnum);
        EXPECT_EQ(symbols[i].sclass, e.symbols[i].sclass);
        EXPECT_EQ(symbols[i].numaux, e.symbols[i].numaux);
    }
}

INSTANTIATE_TEST_SUITE_P(All, StartupObject, ::testing::ValuesIn(expected_objects()),
                         [](const auto& info) { return info.param.label; });

// For a link by the PE flavour the calls of objects 2 and 3 to the frame routines hold 0 (that
// linker's convention: the addend alone); every other byte, and every other object, stays.
TEST(StartupObjectTable, PeConventionZeroesOnlyTheFrameRoutineCalls) {
    struct Case {
        const std::span<const uint8_t>* table;
        int variant;
        int call_field;  // offset in .text of the call's field, or -1
    } cases[] = {
        {plk::init_object_table, 1, -1}, {plk::init_object_table, 2, 11},
        {plk::init_object_table, 3, 11}, {plk::init_object_table, 4, -1},
        {plk::init_object_table, 5, -1}, {plk::fini_object_table, 1, -1},
        {plk::fini_object_table, 2, 6},  {plk::fini_object_table, 3, 28},
        {plk::fini_object_table, 4, -1}, {plk::fini_object_table, 5, -1},
    };
    constexpr size_t text_at = 140;
    for (const Case& c : cases) {
        SCOPED_TRACE((c.table == plk::init_object_table ? "start-up " : "shutdown ") +
                     std::to_string(c.variant));
        std::span<const uint8_t> classic = c.table[c.variant];
        std::vector<uint8_t> expected(classic.begin(), classic.end());
        if (c.call_field >= 0) {
            ASSERT_NE(plk::test::get_u32(expected.data() + text_at + c.call_field), 0u);
            plk::test::set_u32(expected.data() + text_at + c.call_field, 0);
        }
        EXPECT_EQ(plk::pe_startup_object(classic), expected)
            << (c.table == plk::init_object_table ? "start-up " : "shutdown ") << c.variant;
    }
}

TEST(StartupObjectTable, VariantZeroIsEmpty) {
    EXPECT_TRUE(plk::init_object_table[0].empty());
    EXPECT_TRUE(plk::fini_object_table[0].empty());
}

}  // namespace
