// A write at an offset on a thread of its own: the parts land where they belong, and a failure
// on that thread is reported on the caller's as any failed write is.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <vector>

#include "support/coff_builder.hpp"
#include "support/output_file.hpp"
#include "support/process.hpp"
#include "support/run_exit.hpp"

namespace plk::test {
namespace {

TEST(BackgroundWrite, PartsAroundItLandInPlace) {
    TempDir dir;
    const std::string path = dir.file("m.plk");
    std::vector<uint8_t> middle(9u << 20);  // more than one piece
    for (size_t i = 0; i < middle.size(); ++i) middle[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    {
        OutputFile output(path, false);
        ASSERT_TRUE(output.positional());
        output.reserve(middle.size() + 8);
        output.start_background_write(4, middle);
        output.seek(4 + middle.size());
        output.write(std::vector<uint8_t>{'E', 'N', 'D', '!'});
        output.seek(0);
        output.write(std::vector<uint8_t>{'P', 'L', 'K', '1'});
        output.close();
    }
    std::vector<uint8_t> expected = {'P', 'L', 'K', '1'};
    expected.insert(expected.end(), middle.begin(), middle.end());
    expected.insert(expected.end(), {'E', 'N', 'D', '!'});
    EXPECT_TRUE(read_file(path) == expected);

    OutputFile device("/dev/null", false);
    EXPECT_FALSE(device.positional());
    device.close();
}

// Bytes made piece by piece on the thread: every piece asked for once, in order, and each lands
// at its place.
TEST(BackgroundWrite, PiecesFromASourceLandInPlace) {
    TempDir dir;
    const std::string path = dir.file("m.plk");
    const uint64_t size = (9u << 20) + 3;  // more than two pieces, the last one short
    const auto byte_at = [](uint64_t at) { return static_cast<uint8_t>(at * 13 + at / 4099); };
    uint64_t next = 0;
    bool in_order = true;
    {
        OutputFile output(path, false);
        output.start_background_write(2, size, [&](uint64_t at, std::span<uint8_t> piece) {
            in_order = in_order && at == next;
            next = at + piece.size();
            for (size_t i = 0; i < piece.size(); ++i) piece[i] = byte_at(at + i);
        });
        output.seek(2 + size);
        output.write(std::vector<uint8_t>{'!'});
        output.seek(0);
        output.write(std::vector<uint8_t>{'P', 'L'});
        output.close();
    }
    EXPECT_TRUE(in_order);
    EXPECT_EQ(next, size);
    std::vector<uint8_t> expected = {'P', 'L'};
    for (uint64_t at = 0; at < size; ++at) expected.push_back(byte_at(at));
    expected.push_back('!');
    EXPECT_TRUE(read_file(path) == expected);
}

TEST(BackgroundWrite, FailureIsReportedByCloseAndRemovesTheFile) {
    TempDir dir;
    const std::string path = dir.file("m.plk");
    // A file size limit makes the thread's write fail (EFBIG) instead of the process stop.
    struct rlimit previous;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = previous;
    limited.rlim_cur = 1 << 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    std::vector<uint8_t> bytes(1 << 20, 0x5A);
    std::optional<RunExit> exit;
    {
        OutputFile output(path, true);
        output.start_background_write(4096, bytes);
        output.write(std::vector<uint8_t>{1, 2, 3});
        ::testing::internal::CaptureStderr();
        exit = run_exit([&] { output.close(); });
        ::testing::internal::GetCapturedStderr();
    }
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previous_handler);
    reset_cleanup_state();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, -2);
    EXPECT_EQ(exit->message, "ruz3iva: cannot write file `" + path + "'\n");
    EXPECT_FALSE(dir.exists("m.plk"));
}

}  // namespace
}  // namespace plk::test
