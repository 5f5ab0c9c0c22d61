#include "coff/input_object.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testlib/coff_builder.hpp"
#include "testlib/le_bytes.hpp"
#include "testlib/process.hpp"
#include "testlib/run_exit.hpp"

namespace {

using plk::test::CoffBuilder;
using plk::test::CoffSection;

TEST(InputObject, ReadsTheFileWhole) {
    plk::test::TempDir dir;
    CoffBuilder b = plk::test::single_section({1, 2, 3});
    std::vector<uint8_t> bytes = b.build();
    ASSERT_TRUE(plk::test::write_file(dir.file("a.o"), bytes));
    plk::InputObject object = plk::open_input_object(dir.file("a.o"));
    EXPECT_EQ(object.bytes, bytes);
    ASSERT_TRUE(object.file_header);
    EXPECT_EQ(object.file_header->f_nscns, 1);

    // Shorter than a file header: read, but without a header.
    ASSERT_TRUE(plk::test::write_file(dir.file("short.o"), {0x4C, 0x01, 0x01}));
    EXPECT_FALSE(plk::open_input_object(dir.file("short.o")).file_header);
}

// An object is read as far as its headers, tables and sections reach: bytes behind them, an
// endless device or a pipe whose writer goes on are not read.
TEST(InputObject, ReadAsFarAsItsHeadersReach) {
    plk::test::TempDir dir;
    CoffBuilder b = plk::test::single_section(std::vector<uint8_t>(100, 0x90));
    b.add_symbol({.name = "_a_long_symbol_name", .value = 4});
    b.sections[0].relocations.push_back({0, 0, 6});
    const std::vector<uint8_t> bytes = b.build();
    std::vector<uint8_t> padded = bytes;
    padded.resize(bytes.size() + (1 << 20), 0xEE);
    ASSERT_TRUE(plk::test::write_file(dir.file("padded.o"), padded));
    EXPECT_EQ(plk::open_input_object(dir.file("padded.o")).bytes, bytes);

    ASSERT_EQ(::symlink("/dev/zero", dir.file("zero.o").c_str()), 0);
    plk::InputObject zero = plk::open_input_object(dir.file("zero.o"));
    EXPECT_EQ(zero.bytes, std::vector<uint8_t>(20, 0));  // a header that declares nothing

    ASSERT_EQ(::mkfifo(dir.file("pipe.o").c_str(), 0600), 0);
    pid_t writer = ::fork();
    if (writer == 0) {
        // The object, then more than any pipe holds, until the reader has gone.
        int fd = ::open(dir.file("pipe.o").c_str(), O_WRONLY);
        (void)!::write(fd, padded.data(), padded.size());
        ::_exit(0);
    }
    plk::InputObject piped = plk::open_input_object(dir.file("pipe.o"));
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    EXPECT_EQ(piped.bytes, bytes);
}

TEST(InputObject, CannotBeOpened) {
    plk::test::TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("d.o").c_str(), 0755), 0);
    for (const std::string& path : {dir.file("missing.o"), dir.file("d.o")}) {
        auto exit = plk::test::run_exit([&] { plk::open_input_object(path); });
        ASSERT_TRUE(exit) << path;
        EXPECT_EQ(exit->status, -2);
        EXPECT_EQ(exit->message, "ruz3iva: cannot open object file `" + path + "' for reading\n");
    }
}

CoffSection section(const std::string& name, std::vector<uint8_t> contents) {
    CoffSection s;
    s.name = name;
    s.contents = std::move(contents);
    return s;
}

// Two sections whose contents lie in the file in the opposite order of their headers, behind an
// optional header, so that each read must follow the header's own offsets.
plk::InputObject two_section_object(uint16_t opthdr) {
    CoffBuilder b;
    b.opthdr = opthdr;
    b.sections.push_back(section(".text", {0xA0, 0xA1, 0xA2, 0xA3}));
    b.sections.push_back(section(".eh_frame", {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5}));
    plk::InputObject object;
    object.path = "two.o";
    const std::vector<uint8_t> built = b.build();
    object.bytes = plk::FileBytes(built.data(), built.data() + built.size());
    object.file_header = *plk::record_at<plk::FileHeader>(object.bytes, 0);
    return object;
}

TEST(InputObject, SectionStart) {
    for (uint16_t opthdr : {uint16_t{0}, uint16_t{28}}) {
        plk::InputObject object = two_section_object(opthdr);
        SCOPED_TRACE(opthdr);
        EXPECT_EQ(plk::read_section_start(object, 1, 3), (std::vector<uint8_t>{0xA0, 0xA1, 0xA2}));
        EXPECT_EQ(plk::read_section_start(object, 2, 2), (std::vector<uint8_t>{0xB0, 0xB1}));
        // s_size is not consulted: the bytes behind a short section are delivered as they stand.
        EXPECT_EQ(plk::read_section_start(object, 1, 6),
                  (std::vector<uint8_t>{0xA0, 0xA1, 0xA2, 0xA3, 0xB0, 0xB1}));
    }
}

TEST(InputObject, SectionStartUnavailable) {
    plk::InputObject object = two_section_object(0);
    struct Case {
        const char* what;
        int16_t section;
        size_t count;
    } cases[] = {
        {"section 0", 0, 4},
        {"negative section", -2, 4},
        {"header past the file", 400, 4},
        {"contents past the end", 2, 10'000},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(plk::read_section_start(object, c.section, c.count)) << c.what;

    // Section 2's header cut short by the end of the file.
    plk::InputObject cut = object;
    cut.bytes.resize_within(20 + 40 + 39);
    EXPECT_FALSE(plk::read_section_start(cut, 2, 1));

    // Contents offset far outside the file.
    plk::InputObject wild = object;
    plk::test::set_u32(wild.bytes.data() + 20 + 40 + 20, 0xFFFFFFF0u);
    EXPECT_FALSE(plk::read_section_start(wild, 2, 12));

    plk::InputObject headerless = object;
    headerless.file_header.reset();
    EXPECT_FALSE(plk::read_section_start(headerless, 1, 1));
}

}  // namespace
