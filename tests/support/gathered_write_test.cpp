// Writes in order, front to back: small pieces copied and gathered, large ones written from their
// own bytes, zeros, pieces filled in the file's buffer. Every byte lands where the order puts it,
// in a file as through a pipe, whichever kind of piece comes before or after another.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "support/output_file.hpp"
#include "testlib/files.hpp"
#include "testlib/process.hpp"

namespace plk::test {
namespace {

uint8_t byte_at(uint64_t at) {
    return static_cast<uint8_t>(at * 31 + at / 1021 + 1);
}

// Calls the output's writes and makes the bytes they must leave.
struct Sequence {
    OutputFile* output = nullptr;
    std::vector<uint8_t> expected;
    std::vector<std::vector<uint8_t>> kept;  // bytes of the writes, changed after each call

    void bytes(size_t size) {
        std::vector<uint8_t> piece(size);
        for (size_t i = 0; i < size; ++i) piece[i] = byte_at(expected.size() + i);
        expected.insert(expected.end(), piece.begin(), piece.end());
        output->write(piece);
        // Nothing of a piece is read once its write returns.
        std::fill(piece.begin(), piece.end(), 0xEE);
        kept.push_back(std::move(piece));
    }
    void zeros(uint64_t count) {
        expected.insert(expected.end(), count, 0);
        output->write_zeros(count);
    }
    void filled(uint64_t size) {
        const uint64_t base = expected.size();
        for (uint64_t i = 0; i < size; ++i) expected.push_back(byte_at(base + i));
        std::vector<std::pair<uint64_t, uint64_t>> asked;
        output->write_filled(size, [&](uint64_t at, std::span<uint8_t> piece) {
            asked.emplace_back(at, piece.size());
            for (size_t i = 0; i < piece.size(); ++i) piece[i] = byte_at(base + at + i);
        });
        uint64_t next = 0;
        for (const auto& [at, piece] : asked) {
            EXPECT_EQ(at, next);
            EXPECT_TRUE(piece == OutputFile::fill_piece || at + piece == size);
            next = at + piece;
        }
        EXPECT_EQ(next, size);
    }
};

// Small pieces past the most a flush takes at once and past the buffer, small and large pieces
// and zeros after one another, fills of a short piece and of several.
void write_sequence(Sequence& s) {
    s.bytes(3);
    s.zeros(10);
    s.bytes(100 << 10);
    s.bytes(1);
    for (int i = 0; i < 3000; ++i) s.bytes(1 + i % 7);
    for (int i = 0; i < 40; ++i) s.bytes(60 << 10);
    s.zeros(3u << 20);
    s.filled(5000);
    s.bytes(2);
    s.filled((2u << 20) + 17);
    s.zeros(1);
    s.bytes(5u << 20);
    s.bytes(4);
}

TEST(GatheredWrite, EveryPieceLandsInOrderInAFile) {
    TempDir dir;
    const std::string path = dir.file("m.plk");
    Sequence s;
    {
        OutputFile output(path, false);
        s.output = &output;
        write_sequence(s);
        output.close();
    }
    EXPECT_TRUE(read_file(path) == s.expected);
}

TEST(GatheredWrite, EveryPieceLandsInOrderThroughAPipe) {
    TempDir dir;
    const std::string fifo = dir.file("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<uint8_t> received;
    std::thread reader([&] {
        const int fd = ::open(fifo.c_str(), O_RDONLY);
        if (fd < 0) return;
        // Small reads: the writer sees the pipe full again and again.
        uint8_t part[4096];
        for (ssize_t got; (got = ::read(fd, part, sizeof part)) > 0;)
            received.insert(received.end(), part, part + got);
        ::close(fd);
    });
    Sequence s;
    {
        OutputFile output(fifo, false);
        EXPECT_FALSE(output.positional());
        s.output = &output;
        write_sequence(s);
        output.close();
    }
    reader.join();
    EXPECT_TRUE(received == s.expected);
}

}  // namespace
}  // namespace plk::test
