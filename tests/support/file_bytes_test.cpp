#include "support/file_bytes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <utility>

#include "testlib/process.hpp"

namespace {

using plk::ByteBuffer;
using plk::FilePrefix;

std::optional<ByteBuffer> map_file(const std::string& path) {
    std::optional<FilePrefix> file = FilePrefix::open(path.c_str());
    return file ? file->map() : std::nullopt;
}

// The first `size` bytes of the file at `path`, read as far as asked.
std::optional<std::vector<uint8_t>> read_prefix(const char* path, uint64_t size) {
    std::optional<FilePrefix> file = FilePrefix::open(path);
    if (!file || !file->read_to(size)) return std::nullopt;
    const plk::FileBytes bytes = file->take();
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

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

TEST(FileBytes, RegularFileIsMappedWhole) {
    plk::test::TempDir dir;
    // Sizes around a page boundary: the mapping must not show bytes past the end.
    // A large file's pages are read in by several threads, in parts that end at page bounds.
    for (size_t size : {size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{300000},
                        (size_t{17} << 20) + 4093}) {
        std::vector<uint8_t> bytes = pattern(size);
        put(dir.file("f"), bytes);
        std::optional<ByteBuffer> read = map_file(dir.file("f"));
        ASSERT_TRUE(read) << size;
        EXPECT_TRUE(read->mapped()) << size;
        plk::read_in(*read, std::span<const uint8_t>(*read).subspan(size / 3));
        EXPECT_EQ(*read, bytes) << size;
    }
    // Only regular files with bytes are mapped.
    put(dir.file("empty"), {});
    EXPECT_FALSE(map_file(dir.file("empty")));
    EXPECT_FALSE(map_file("/dev/zero"));
    EXPECT_FALSE(map_file(dir.file("missing")));
}

// Files are read as far as asked and no further, whatever they are.
TEST(FileBytes, PrefixesOfRegularFilesPipesAndDevices) {
    plk::test::TempDir dir;
    for (size_t size : {size_t{0}, size_t{1}, size_t{4097}, (size_t{3} << 20) + 5}) {
        std::vector<uint8_t> bytes = pattern(size);
        put(dir.file("f"), bytes);
        std::optional<std::vector<uint8_t>> whole = read_prefix(dir.file("f").c_str(), UINT64_MAX);
        ASSERT_TRUE(whole) << size;
        EXPECT_EQ(*whole, bytes) << size;
        std::optional<FilePrefix> file = FilePrefix::open(dir.file("f").c_str());
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->read_to(size / 2));
        EXPECT_EQ(file->bytes().size(), size / 2) << size;
        ASSERT_TRUE(file->read_to(size + 10));  // the rest, then the end of the file
        const plk::FileBytes taken = file->take();
        EXPECT_EQ(std::vector<uint8_t>(taken.begin(), taken.end()), bytes) << size;
    }
    // A pipe and a device give what is asked, from a writer that has more.
    std::vector<uint8_t> bytes = pattern(200000);
    std::optional<std::vector<uint8_t>> piped = read_from_pipe(
        dir.file("pipe"), bytes, [](const char* path) { return read_prefix(path, 150001); });
    ASSERT_TRUE(piped);
    EXPECT_EQ(*piped, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 150001));
    std::optional<std::vector<uint8_t>> zeros = read_prefix("/dev/zero", 5 << 20);
    ASSERT_TRUE(zeros);
    EXPECT_EQ(*zeros, std::vector<uint8_t>(5 << 20, 0));
    // A system file that gives its size as 0 is read to its end all the same.
    std::optional<std::vector<uint8_t>> status = read_prefix("/proc/self/status", UINT64_MAX);
    ASSERT_TRUE(status);
    EXPECT_GT(status->size(), 0u);
    EXPECT_FALSE(FilePrefix::open(dir.file("missing").c_str()));
    EXPECT_FALSE(read_prefix(dir.path().c_str(), 1));  // a folder opens but cannot be read
}

TEST(FileBytes, CopiesShareAMappingAndOwnedBytesAreCopied) {
    plk::test::TempDir dir;
    std::vector<uint8_t> bytes = pattern(10000);
    put(dir.file("f"), bytes);
    ByteBuffer mapped = *map_file(dir.file("f"));
    ByteBuffer copy = mapped;
    EXPECT_EQ(copy.data(), mapped.data());
    EXPECT_TRUE(copy.mapped());
    EXPECT_EQ(copy, bytes);

    ByteBuffer moved = std::move(mapped);
    EXPECT_EQ(moved, bytes);
    ByteBuffer owned = std::vector<uint8_t>{1, 2, 3};
    ByteBuffer owned_copy = owned;
    EXPECT_NE(owned_copy.data(), owned.data());
    EXPECT_EQ(owned_copy.copy(), (std::vector<uint8_t>{1, 2, 3}));
}

}  // namespace
