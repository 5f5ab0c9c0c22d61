#include "module/build_module.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "coff/object_image.hpp"
#include "module_fixture.hpp"
#include "support/worker_threads.hpp"
#include "testlib/captured_output.hpp"
#include "testlib/module_parser.hpp"

namespace plk::test {
namespace {

void le32(std::vector<uint8_t>& out, uint32_t v) {
    add_u32(out, v);
}

void text(std::vector<uint8_t>& out, const std::string& s, bool terminate = true) {
    out.insert(out.end(), s.begin(), s.end());
    if (terminate) out.push_back(0);
}

class BuildModule : public InTempDir {
  protected:
    struct Built {
        std::optional<RunExit> exit;
        std::vector<uint8_t> module;
        bool exists = false;
        std::string err;
    };

    // Writes `builder`'s object as the linker output and builds the module m.plk from it.
    Built build(const CoffBuilder& builder,
                const std::function<void(ModuleSettings&)>& adjust = {}) {
        EXPECT_TRUE(write_file("plk_tmp.o", builder.build()));
        ModuleSettings options = default_options(dir_.file("m.plk"));
        if (adjust) adjust(options);
        std::vector<std::string> linker_words;
        Built result;
        CapturedOutput captured_err(stderr);
        result.exit = run_exit([&] { build_module(options, linker_words); });
        result.err = captured_err.text();
        result.exists = dir_.exists("m.plk");
        struct stat info;
        if (stat(dir_.file("m.plk").c_str(), &info) == 0 && S_ISREG(info.st_mode))
            result.module = read_file(dir_.file("m.plk"));
        return result;
    }

    static uint32_t field(const std::vector<uint8_t>& module, size_t offset) {
        return offset + 4 <= module.size() ? get_u32(&module[offset]) : 0xDEADBEEF;
    }
};

// 64-byte section, the last 16 uninitialised; _foo exported at 16; _printf referred to at 5
// (relative), 32 and 40 (absolute); 36 and 44 refer to the module's own data.
CoffBuilder one_of_each_object() {
    std::vector<uint8_t> contents(64);
    for (size_t i = 0; i < 48; ++i) contents[i] = static_cast<uint8_t>(i + 1);
    for (size_t i = 48; i < 64; ++i) contents[i] = 0xEE;  // never stored in the module
    CoffBuilder b = single_section(contents);
    uint32_t text_sym = b.add_symbol(defined(".text", 0, coff::c_stat));
    uint32_t bss = b.add_symbol(defined(".bss", 48, coff::c_stat));
    b.add_symbol(defined("_foo", 16));
    uint32_t printf_ = b.add_symbol(undefined("_printf"));
    b.sections[0].relocations = {{5, printf_, coff::reloc_rel32},
                                 {32, printf_, coff::reloc_addr32},
                                 {36, bss, coff::reloc_addr32},
                                 {40, printf_, coff::reloc_addr32},
                                 {44, text_sym, coff::reloc_addr32}};
    return b;
}

TEST_F(BuildModule, OneExportOneDependencyOneUnresolvedByteForByte) {
    Built r = build(one_of_each_object(), [](ModuleSettings& o) {
        o.allow_unresolved = true;
        o.dependency_modules = {"util.plk"};
        o.description = "demo";
    });
    ASSERT_FALSE(r.exit) << r.err;

    std::vector<uint8_t> expected;
    text(expected, "PLK1", false);
    for (uint32_t v : {96u, 0xFFFFFFFFu, 2u, 80u}) le32(expected, v);
    expected.insert(expected.end(), {1, 0, 0, 0});
    for (uint32_t v :
         {177u, 1u, 80u, 9u, 1u, 144u, 9u, 1u, 153u, 24u, 64u, 48u, 0xFFFFFFFFu, 0xFFFFFFFFu})
        le32(expected, v);
    ASSERT_EQ(expected.size(), 80u);
    le32(expected, 16);
    text(expected, "_foo");
    expected.insert(expected.end(), 7, 0);
    for (int i = 0; i < 48; ++i) expected.push_back(static_cast<uint8_t>(i + 1));
    text(expected, "util.plk");
    expected.insert(expected.end(), {1, 0, 2, 0});
    text(expected, "_printf");
    for (uint32_t v : {5u, 40u, 32u, 36u, 44u}) le32(expected, v);
    text(expected, "demo");
    ASSERT_EQ(expected.size(), 190u);

    EXPECT_EQ(r.module, expected);
    EXPECT_EQ(r.err, "");
}

TEST_F(BuildModule, SectionImageAlignedBehindTheExports) {
    struct Case {
        std::string name;  // export entry of 4 + length + 1 bytes; empty: no export
        uint32_t section_offset;
    } cases[] = {{"", 80}, {"_abcdefg", 96}, {"_abcdefghij", 96}, {"_abcdefghijk", 112}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.empty() ? "no export" : c.name);
        CoffBuilder b = single_section({0xC3, 1, 2, 3});
        b.add_symbol(defined(".text", 0, coff::c_stat));
        if (!c.name.empty()) b.add_symbol(defined(c.name, 0));
        Built r = build(b);
        ASSERT_FALSE(r.exit) << r.err;
        const std::vector<uint8_t>& m = r.module;
        uint32_t exports = c.name.empty() ? 0 : static_cast<uint32_t>(c.name.size() + 5);
        EXPECT_EQ(field(m, 4), c.section_offset);
        EXPECT_EQ(field(m, 36), exports);
        ASSERT_EQ(m.size(), c.section_offset + 4u);
        for (size_t at = 80 + exports; at < c.section_offset; ++at) EXPECT_EQ(m[at], 0) << at;
        EXPECT_EQ(std::vector<uint8_t>(m.begin() + c.section_offset, m.end()),
                  (std::vector<uint8_t>{0xC3, 1, 2, 3}));
        // No dependencies, unresolved symbols, relocations or description: all point to the end.
        for (size_t offset : {44, 56, 24}) EXPECT_EQ(field(m, offset), c.section_offset + 4u);
        for (size_t offset : {40, 48, 52, 60, 12}) EXPECT_EQ(field(m, offset), 0u);
    }
}

TEST_F(BuildModule, DependenciesInOrderAndDescriptionAtTheEnd) {
    CoffBuilder b = single_section(std::vector<uint8_t>(8, 0x90));
    uint32_t text_sym = b.add_symbol(defined(".text", 0, coff::c_stat));
    b.sections[0].relocations = {{4, text_sym, coff::reloc_addr32}};
    struct Case {
        std::vector<std::string> dependencies;
        std::optional<std::string> description;
        std::string tail;  // what follows the section image
    } cases[] = {
        {{}, std::nullopt, std::string("\x04\0\0\0", 4)},
        {{}, "", std::string("\x04\0\0\0\0", 5)},
        {{"a.plk", "../lib/missing"},
         std::nullopt,
         std::string("a.plk\0../lib/missing\0\x04\0\0\0", 25)},
        {{"x"}, "two words", std::string("x\0\x04\0\0\0two words\0", 16)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.dependencies) + ", description " +
                     testing::PrintToString(c.description));
        Built r = build(b, [&](ModuleSettings& o) {
            o.dependency_modules = c.dependencies;
            o.description = c.description;
        });
        ASSERT_FALSE(r.exit) << r.err;
        const std::vector<uint8_t>& m = r.module;
        ASSERT_EQ(m.size(), 80u + 8u + c.tail.size());
        EXPECT_EQ(std::string(m.begin() + 88, m.end()), c.tail);
        EXPECT_EQ(field(m, 40), c.dependencies.size());
        uint32_t dependency_size = static_cast<uint32_t>(c.tail.size()) - 4 -
                                   (c.description ? c.description->size() + 1 : 0);
        EXPECT_EQ(field(m, 48), dependency_size);
        EXPECT_EQ(field(m, 24), 88 + dependency_size);
    }
}

// 64 bytes of 0xAB whose last 16 are uninitialised; _foo at 16; one kept relocation at 36.
CoffBuilder legacy_object() {
    CoffBuilder b = single_section(std::vector<uint8_t>(64, 0xAB));
    uint32_t text_sym = b.add_symbol(defined(".text", 0, coff::c_stat));
    uint32_t foo = b.add_symbol(defined("_foo", 16));
    b.add_symbol(defined(".bss", 48, coff::c_stat));
    b.sections[0].relocations = {{36, text_sym, coff::reloc_addr32}, {5, foo, coff::reloc_rel32}};
    return b;
}

void legacy(ModuleSettings& o, const std::string& symbol) {
    set_program_name("derure");
    o.legacy_mode = true;
    o.export_prefixes = {symbol};
}

TEST_F(BuildModule, LegacyModuleStoresUninitialisedDataAsZeros) {
    Built r = build(legacy_object(), [](ModuleSettings& o) { legacy(o, "_foo"); });
    ASSERT_FALSE(r.exit) << r.err;
    std::vector<uint8_t> expected;
    text(expected, "PLK1", false);
    for (uint32_t v : {16u, 64u, 1u}) le32(expected, v);
    expected.insert(expected.end(), 48, 0xAB);
    expected.insert(expected.end(), 16, 0);
    le32(expected, 36);
    EXPECT_EQ(r.module, expected);

    // The extended module of the same object stores the first 48 bytes only.
    r = build(legacy_object());
    ASSERT_FALSE(r.exit) << r.err;
    EXPECT_EQ(field(r.module, 64), 64u);
    EXPECT_EQ(field(r.module, 68), 48u);
    ASSERT_EQ(r.module.size(), 96u + 48u + 4u);
    EXPECT_EQ(std::vector<uint8_t>(r.module.begin() + 96, r.module.begin() + 144),
              std::vector<uint8_t>(48, 0xAB));
}

TEST_F(BuildModule, FailuresLeaveNoModule) {
    CoffBuilder unresolved = legacy_object();
    unresolved.add_symbol(undefined("_a"));
    unresolved.add_symbol(undefined("_b"));
    unresolved.sections[0].relocations.push_back({8, 3, coff::reloc_rel32});
    unresolved.sections[0].relocations.push_back({12, 4, coff::reloc_addr32});
    struct Case {
        std::string symbol;  // legacy mode with this symbol; empty: extended
        int status;
        std::string err;
    } cases[] = {
        {"", -3, "ruz3iva: unresolved symbol `_a'\nruz3iva: unresolved symbol `_b'\n"},
        {"_foo", -3, "derure: unresolved symbol `_a'\nderure: unresolved symbol `_b'\n"},
        // Counted problems end the run before the legacy symbol is looked for.
        {"_nope", -3, "derure: unresolved symbol `_a'\nderure: unresolved symbol `_b'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.symbol.empty() ? "extended" : "legacy, " + c.symbol);
        ASSERT_TRUE(write_file(dir_.file("m.plk"), bytes_of("an older module")));
        Built r = build(unresolved, [&](ModuleSettings& o) {
            if (!c.symbol.empty()) legacy(o, c.symbol);
        });
        ASSERT_TRUE(r.exit);
        EXPECT_EQ(r.exit->status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(r.exists);
    }

    // A walk without problems that selects no symbol.
    ASSERT_TRUE(write_file(dir_.file("m.plk"), bytes_of("an older module")));
    Built r = build(legacy_object(), [](ModuleSettings& o) { legacy(o, "_nope"); });
    ASSERT_TRUE(r.exit);
    EXPECT_EQ(r.exit->status, -4);
    EXPECT_EQ(r.err, "derure: symbol `_nope' not found\n");
    EXPECT_FALSE(r.exists);
}

TEST_F(BuildModule, CorruptLinkerOutputLeavesNoModule) {
    std::vector<uint8_t> object = legacy_object().build();
    set_u32(&object[8], static_cast<uint32_t>(object.size()));  // f_symptr behind the end
    ASSERT_TRUE(write_file("plk_tmp.o", object));
    ASSERT_TRUE(write_file(dir_.file("m.plk"), bytes_of("an older module")));
    // Legacy mode: nothing reads the symbols before the module file is created and cut.
    ModuleSettings options = default_options(dir_.file("m.plk"));
    legacy(options, "_foo");
    std::vector<std::string> linker_words;
    CapturedOutput captured_err(stderr);
    auto exit = run_exit([&] { build_module(options, linker_words); });
    std::string err = captured_err.text();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, -2);
    EXPECT_EQ(err, "derure: linker output file `plk_tmp.o' is corrupt\n");
    EXPECT_FALSE(dir_.exists("m.plk"));
}

TEST_F(BuildModule, OutputThatCannotBeCreated) {
    ASSERT_EQ(mkdir(dir_.file("m.plk").c_str(), 0755), 0);
    Built r = build(legacy_object());
    ASSERT_TRUE(r.exit);
    EXPECT_EQ(r.exit->status, -2);
    EXPECT_EQ(r.err, "ruz3iva: cannot open file `" + dir_.file("m.plk") + "' for writing\n");
}

// An output that is not a regular file (a named pipe of the test's own, where the machine's
// /dev/null would be at stake) is written to like a device and never removed or replaced: not
// when the build fails, not when it succeeds.
TEST_F(BuildModule, OutputThatIsNotARegularFileIsNeverRemoved) {
    Built expected = build(legacy_object());
    ASSERT_FALSE(expected.exit) << expected.err;
    CoffBuilder failing = legacy_object();
    failing.add_symbol(undefined("_a"));
    failing.sections[0].relocations.push_back({8, 3, coff::reloc_addr32});

    const std::string fifo = dir_.file("pipe.plk");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The read end, open before the build opens the pipe for writing, so that neither waits.
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    for (bool fails : {true, false}) {
        SCOPED_TRACE(fails ? "failed build" : "finished build");
        ASSERT_TRUE(write_file("plk_tmp.o", (fails ? failing : legacy_object()).build()));
        ModuleSettings options = default_options(fifo);
        std::vector<std::string> linker_words;
        CapturedOutput quiet(stderr);
        auto exit = run_exit([&] { build_module(options, linker_words); });
        quiet.text();
        EXPECT_EQ(exit.has_value(), fails);
        if (exit) {
            EXPECT_EQ(exit->status, -3);
        }
        remove_partial_output();  // what the end of the run does
        struct stat info;
        ASSERT_EQ(::stat(fifo.c_str(), &info), 0);
        EXPECT_TRUE(S_ISFIFO(info.st_mode));
        std::vector<uint8_t> written(expected.module.size() + 1);
        ssize_t got = ::read(reader, written.data(), written.size());
        written.resize(got > 0 ? static_cast<size_t>(got) : 0);
        if (!fails) {
            EXPECT_EQ(written, expected.module);
        }
    }
    ::close(reader);
}

// A section of `size` bytes with nothing stored, with or without a .bss symbol at 0, and with
// an undefined symbol _u referred to once when `unresolved`.
CoffBuilder unstored_output(uint32_t size, bool bss_symbol, bool unresolved = false) {
    CoffBuilder b;
    CoffSection section;
    section.size = size;
    section.stored = false;
    b.sections.push_back(section);
    if (bss_symbol) b.add_symbol(defined(".bss", 0, C_STAT));
    b.add_symbol(defined("_main", 0));
    if (unresolved) b.sections[0].relocations.push_back({0, b.add_symbol(undefined("_u")), 6});
    return b;
}

// Gigabytes that a section declares but does not store are a length: the module stores none of
// them (extended, from a .bss symbol on) or writes them as zeros (legacy, into a device here);
// without a .bss symbol they do not fit the module's 32-bit offsets.
TEST_F(BuildModule, UnstoredGigabytesCostNothing) {
    Built r = build(unstored_output(0xFFFFFFF0, true),
                    [](ModuleSettings& o) { o.export_prefixes = {"_none"}; });
    ASSERT_FALSE(r.exit) << r.err;
    ASSERT_EQ(r.module.size(), 80u);
    EXPECT_EQ(field(r.module, 64), 0xFFFFFFF0u);  // section_size
    EXPECT_EQ(field(r.module, 68), 0u);           // section_file_size
    EXPECT_EQ(field(r.module, 44), 80u);          // dependency_table_offset

    r = build(unstored_output(0xFFFFFFF0, true), [](ModuleSettings& o) {
        o.legacy_mode = true;
        o.export_prefixes = {"_main"};
        o.output_path = "/dev/null";
    });
    EXPECT_FALSE(r.exit) << r.err;

    r = build(unstored_output(0xFFFFFFF0, false));
    ASSERT_TRUE(r.exit);
    EXPECT_EQ(r.exit->status, -2);
    EXPECT_EQ(r.err, "ruz3iva: linker output file `plk_tmp.o' is corrupt\n");
    EXPECT_FALSE(r.exists);
}

// Each offset of the layout at its largest (written into a device) and one byte beyond.
TEST_F(BuildModule, LayoutBeyondThirtyTwoBitsByOneByte) {
    constexpr uint32_t largest = 0xFFFFFFFF - 80;  // the section image ends at 2^32 - 1
    struct Case {
        const char* field;
        uint32_t size;
        std::vector<std::string> dependencies;
        bool unresolved;
    };
    const Case cases[] = {
        {"dependency_table_offset", largest, {}, false},
        {"unresolved_table_offset", largest - 6, {"d.plk"}, false},
        {"reloc_table_offset", largest - 6 - 11, {"d.plk"}, true},  // _u: 4 + 3 + 4 bytes
    };
    for (const Case& c : cases) {
        for (uint32_t beyond : {0u, 1u}) {
            Built r = build(unstored_output(c.size + beyond, false, c.unresolved),
                            [&](ModuleSettings& o) {
                                o.export_prefixes = {"_none"};
                                o.dependency_modules = c.dependencies;
                                o.allow_unresolved = true;
                                if (!beyond) o.output_path = "/dev/null";
                            });
            if (!beyond) {
                EXPECT_FALSE(r.exit) << c.field << ": " << r.err;
                continue;
            }
            ASSERT_TRUE(r.exit) << c.field;
            EXPECT_EQ(r.exit->status, -2) << c.field;
            EXPECT_EQ(r.err, "ruz3iva: linker output file `plk_tmp.o' is corrupt\n") << c.field;
            EXPECT_FALSE(r.exists) << c.field;
        }
    }
}

// The file's blocks in use (st_blocks), or -1 when it cannot be examined.
long long blocks_of(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_blocks) : -1;
}

// Whether this folder's file system frees the blocks of a page cut out of a file (most do; some
// network ones do not).
bool frees_cut_pages(const std::string& path, size_t page) {
    if (!write_file(path, std::vector<uint8_t>(3 * page, 1))) return false;
    const long long before = blocks_of(path);
    int fd = ::open(path.c_str(), O_WRONLY);
    const bool cut =
        fd >= 0 && ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                               static_cast<off_t>(page), static_cast<off_t>(page)) == 0;
    if (fd >= 0) ::close(fd);
    const bool freed = cut && blocks_of(path) < before;
    ::unlink(path.c_str());
    return freed;
}

// Once the image is written, the pages of plk_tmp.o that hold only the image are given back on a
// helper (the file is the run's temporary and goes at its end): the module is whole, the file
// keeps its size, headers and tables, and holds fewer blocks. A linker output with another name as
// well is somebody's file and keeps every byte.
TEST_F(BuildModule, ImagePagesOfTheLinkerOutputGoBackUnlessItHasAnotherName) {
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<uint8_t> contents(5 * page + 100);  // whole pages inside the image
    for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<uint8_t>(i % 251 + 1);
    CoffBuilder b = single_section(contents);
    uint32_t text_sym = b.add_symbol(defined(".text", 0, coff::c_stat));
    b.add_symbol(defined("_foo", 8));
    b.sections[0].relocations = {
        {16, text_sym, coff::reloc_addr32},
        {static_cast<uint32_t>(3 * page + 1), text_sym, coff::reloc_addr32}};
    const std::vector<uint8_t> file = b.build();
    const uint32_t scnptr = get_u32(&file[coff::file_header_size + coff::s_scnptr_at]);
    const bool frees = frees_cut_pages(dir_.file("probe"), page) && worker_count(2) > 1;
    // Helpers for a build this small too, as a larger one has them.
    const ThreadLimit threads({.pass_shares = 2});
    for (bool second_name : {false, true}) {
        SCOPED_TRACE(second_name ? "with a second name" : "plk_tmp.o only");
        ASSERT_TRUE(write_file("plk_tmp.o", file));
        ::unlink("kept.o");
        if (second_name) {
            ASSERT_EQ(::link("plk_tmp.o", "kept.o"), 0);
        }
        const long long blocks_before = blocks_of("plk_tmp.o");
        ASSERT_GT(blocks_before, 0);
        CapturedOutput captured_err(stderr);
        // As the build that writes the image beside the walk runs it.
        ModuleSettings options = default_options(dir_.file("m.plk"));
        options.allow_unresolved = true;
        std::optional<RunExit> exit = run_exit([&] { build_module(options, {}); });
        const std::string err = captured_err.text();
        ASSERT_FALSE(exit) << err;
        EXPECT_TRUE(parse_extended_module(read_file(dir_.file("m.plk"))).image == contents);

        const std::vector<uint8_t> after = read_file("plk_tmp.o");
        ASSERT_EQ(after.size(), file.size());
        if (second_name) {
            EXPECT_TRUE(after == file);
            EXPECT_TRUE(read_file("kept.o") == file);
            continue;
        }
        // Everything but the section image stays as the linker wrote it.
        const size_t image_end = scnptr + contents.size();
        EXPECT_TRUE(std::equal(file.begin(), file.begin() + scnptr, after.begin()));
        EXPECT_TRUE(std::equal(file.begin() + image_end, file.end(), after.begin() + image_end));
        if (frees) {
            EXPECT_LT(blocks_of("plk_tmp.o"), blocks_before);
        }
    }
}

// The bytes of the ELF file's section `name`, or nothing when it has none.
std::vector<uint8_t> elf_section(const std::vector<uint8_t>& elf, const std::string& name) {
    if (elf.size() < 0x34) return {};
    const uint32_t table = get_u32(elf, 0x20);
    const uint16_t count = get_u16(elf, 0x30);
    const uint16_t names = get_u16(elf, 0x32);
    auto header = [&](uint32_t i, uint32_t field) { return get_u32(elf, table + 40 * i + field); };
    for (uint16_t i = 0; i < count; ++i) {
        const std::string found(
            reinterpret_cast<const char*>(&elf[header(names, 16) + header(i, 0)]));
        if (found == name)
            return {elf.begin() + header(i, 16), elf.begin() + header(i, 16) + header(i, 20)};
    }
    return {};
}

// The debug companion copies its frame table from the image after the image write beside the walk
// is over: the pages of plk_tmp.o that hold it must still hold its bytes then, with helpers too.
// Many relocations keep the main thread busy after the image has gone out.
TEST_F(BuildModule, CompanionFrameTableKeepsItsBytesWhenTheImageGoesOutBesideTheWalk) {
    const auto page = static_cast<uint32_t>(::sysconf(_SC_PAGESIZE));
    std::vector<uint8_t> contents(64 * page + 100);  // the frame table fills whole pages
    for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<uint8_t>(i % 251 + 1);
    CoffBuilder b = single_section(contents);
    const uint32_t text_sym = b.add_symbol(defined(".text", 0, coff::c_stat));
    b.add_symbol(defined("___EH_FRAME_BEGIN__", page));
    b.add_symbol(defined("___EH_FRAME_END__", 60 * page));
    for (uint32_t at = 0; at + 4 <= contents.size(); at += 4)
        b.sections[0].relocations.push_back({at, text_sym, coff::reloc_addr32});
    for (unsigned helpers : {1u, 2u}) {
        SCOPED_TRACE(helpers == 1 ? "no helper" : "helpers");
        const ThreadLimit threads(
            {.threads = helpers == 1 ? 1u : ThreadUse::automatic, .pass_shares = helpers});
        ::unlink(dir_.file("m.plk.debug").c_str());
        ASSERT_TRUE(write_file("plk_tmp.o", b.build()));
        ModuleSettings options = default_options(dir_.file("m.plk"));
        options.allow_unresolved = true;
        options.debug_companion = true;
        CapturedOutput err(stderr);
        // The steps after the start-up choice, which would link the frame table's objects in.
        const std::optional<RunExit> exit =
            run_exit([&] { write_module_file(open_linker_output(true), options); });
        ASSERT_FALSE(exit) << err.text();
        const std::vector<uint8_t> image =
            parse_extended_module(read_file(dir_.file("m.plk"))).image;
        ASSERT_EQ(image.size(), contents.size());
        const std::vector<uint8_t> frames(image.begin() + page, image.begin() + 60 * page);
        EXPECT_TRUE(elf_section(read_file(dir_.file("m.plk.debug")), ".eh_frame") == frames);
    }
}

}  // namespace
}  // namespace plk::test
