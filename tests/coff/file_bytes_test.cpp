#include "coff/file_bytes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <utility>

#include "support/process.hpp"

namespace {

using plk::ByteBuffer;
using plk::read_file_bytes;

std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    return bytes;
}

void put(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// What `read` makes of a pipe at `path` that a child process fills with `bytes`.
template <typename Read>
auto read_from_pipe(const std::string& path, const std::vector<uint8_t>& bytes, Read read) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    pid_t writer = ::fork();
    if (writer == 0) {
        put(path, bytes);
        ::_exit(0);
    }
    auto result = read(path.c_str());
    ::waitpid(writer, nullptr, 0);
    return result;
}

TEST(FileBytes, RegularFileIsMappedAndReadWhole) {
    plk::test::TempDir dir;
    // Sizes around a page boundary: the mapping must not show bytes past the end.
    // A large file's pages are read in by several threads, in parts that end at page bounds.
    for (size_t size : {size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{300000},
                        (size_t{17} << 20) + 4093}) {
        std::vector<uint8_t> bytes = pattern(size);
        put(dir.file("f"), bytes);
        std::optional<ByteBuffer> read = read_file_bytes(dir.file("f").c_str());
        ASSERT_TRUE(read) << size;
        EXPECT_TRUE(read->mapped()) << size;
        EXPECT_EQ(*read, bytes) << size;
    }
}

TEST(FileBytes, FilesThatCannotBeMapped) {
    plk::test::TempDir dir;
    put(dir.file("empty"), {});
    std::optional<ByteBuffer> empty = read_file_bytes(dir.file("empty").c_str());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // A pipe is read to its end in a buffer.
    std::vector<uint8_t> bytes = pattern(200000);
    std::optional<ByteBuffer> piped = read_from_pipe(
        dir.file("pipe"), bytes, [](const char* path) { return read_file_bytes(path); });
    ASSERT_TRUE(piped);
    EXPECT_FALSE(piped->mapped());
    EXPECT_EQ(*piped, bytes);

    EXPECT_FALSE(read_file_bytes(dir.file("missing").c_str()));
    EXPECT_FALSE(read_file_bytes(dir.path().c_str()));  // a folder opens but cannot be read
}

// Files the user names are read into buffers of their own, never mapped.
TEST(FileBytes, FileCopies) {
    plk::test::TempDir dir;
    for (size_t size : {size_t{0}, size_t{1}, size_t{4097}, (size_t{3} << 20) + 5}) {
        std::vector<uint8_t> bytes = pattern(size);
        put(dir.file("f"), bytes);
        std::optional<std::vector<uint8_t>> read = plk::read_file_copy(dir.file("f").c_str());
        ASSERT_TRUE(read) << size;
        EXPECT_EQ(*read, bytes) << size;
    }
    std::vector<uint8_t> bytes = pattern(200000);
    std::optional<std::vector<uint8_t>> piped = read_from_pipe(
        dir.file("pipe"), bytes, [](const char* path) { return plk::read_file_copy(path); });
    ASSERT_TRUE(piped);
    EXPECT_EQ(*piped, bytes);
    // A system file that gives its size as 0 is read to its end all the same.
    std::optional<std::vector<uint8_t>> status = plk::read_file_copy("/proc/self/status");
    ASSERT_TRUE(status);
    EXPECT_GT(status->size(), 0u);
    EXPECT_FALSE(plk::read_file_copy(dir.file("missing").c_str()));
    EXPECT_FALSE(plk::read_file_copy(dir.path().c_str()));
}

TEST(FileBytes, CopiesShareAMappingAndChangesStayPrivate) {
    plk::test::TempDir dir;
    std::vector<uint8_t> bytes = pattern(10000);
    put(dir.file("f"), bytes);
    ByteBuffer mapped = *read_file_bytes(dir.file("f").c_str());
    ByteBuffer copy = mapped;
    EXPECT_EQ(std::as_const(copy).data(), std::as_const(mapped).data());

    // Writing into a copy neither faults on the read-only pages nor reaches the file.
    copy.data()[0] ^= 0xFF;
    copy.resize(5000);
    EXPECT_FALSE(copy.mapped());
    EXPECT_EQ(copy.size(), 5000u);
    EXPECT_EQ(mapped, bytes);
    EXPECT_EQ(*read_file_bytes(dir.file("f").c_str()), bytes);

    ByteBuffer moved = std::move(mapped);
    EXPECT_EQ(moved, bytes);
    ByteBuffer owned = std::vector<uint8_t>{1, 2, 3};
    ByteBuffer owned_copy = owned;
    EXPECT_NE(std::as_const(owned_copy).data(), std::as_const(owned).data());
    EXPECT_EQ(std::vector<uint8_t>(owned_copy), (std::vector<uint8_t>{1, 2, 3}));
}

}  // namespace
