// A write at an offset on a thread of its own: the parts land where they belong, and a failure
// on that thread is reported on the caller's as any failed write is.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <mutex>
#include <utility>
#include <vector>

#include "support/output_file.hpp"
#include "testlib/captured_output.hpp"
#include "testlib/coff_builder.hpp"
#include "testlib/process.hpp"
#include "testlib/run_exit.hpp"

namespace plk::test {
namespace {

TEST(BackgroundWrite, PartsAroundItLandInPlace) {
    TempDir dir;
    const std::string path = dir.file("m.plk");
    std::vector<uint8_t> middle(9u << 20);  // more than one piece
    int written = 0;
    for (size_t i = 0; i < middle.size(); ++i) middle[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    {
        OutputFile output(path, false);
        ASSERT_TRUE(output.positional());
        output.reserve(middle.size() + 8);
        output.start_background_write(4, middle, [&] { ++written; });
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
    EXPECT_EQ(written, 1);

    OutputFile device("/dev/null", false);
    EXPECT_FALSE(device.positional());
    device.close();
}

// Bytes made piece by piece in the background, on more than one thread: every byte asked for
// once, and each lands at its place; the write says it is over once, after the last piece.
TEST(BackgroundWrite, PiecesFromASourceLandInPlace) {
    TempDir dir;
    const std::string path = dir.file("m.plk");
    const uint64_t size = (9u << 20) + 3;  // several pieces, the last one short
    const auto byte_at = [](uint64_t at) { return static_cast<uint8_t>(at * 13 + at / 4099); };
    std::mutex asked_lock;
    std::vector<std::pair<uint64_t, uint64_t>> asked;  // [at, end) of each piece
    std::vector<size_t> pieces_when_written;
    {
        OutputFile output(path, false);
        output.start_background_write(
            2, size,
            [&](uint64_t at, std::span<uint8_t> piece) {
                for (size_t i = 0; i < piece.size(); ++i) piece[i] = byte_at(at + i);
                const std::lock_guard<std::mutex> hold(asked_lock);
                asked.emplace_back(at, at + piece.size());
            },
            [&] {
                const std::lock_guard<std::mutex> hold(asked_lock);
                pieces_when_written.push_back(asked.size());
            });
        output.seek(2 + size);
        output.write(std::vector<uint8_t>{'!'});
        output.seek(0);
        output.write(std::vector<uint8_t>{'P', 'L'});
        output.close();
    }
    std::sort(asked.begin(), asked.end());
    uint64_t next = 0;
    for (const auto& [at, end] : asked) {
        EXPECT_EQ(at, next) << "pieces neither overlap nor leave a gap";
        next = end;
    }
    EXPECT_EQ(next, size);
    EXPECT_EQ(pieces_when_written, std::vector<size_t>{asked.size()});
    std::vector<uint8_t> expected = {'P', 'L'};
    for (uint64_t at = 0; at < size; ++at) expected.push_back(byte_at(at));
    expected.push_back('!');
    EXPECT_TRUE(read_file(path) == expected);
}

// Bytes that are there already and bytes that a source makes, in as many pieces as it takes.
// A write that fails never says it is over.
TEST(BackgroundWrite, FailureIsReportedByCloseAndRemovesTheFile) {
    for (bool from_source : {false, true}) {
        SCOPED_TRACE(from_source ? "from a source" : "bytes");
        TempDir dir;
        const std::string path = dir.file("m.plk");
        // A file size limit makes the thread's write fail (EFBIG) instead of the process stop;
        // from a source, past the first two pieces, where a second thread's part begins.
        struct rlimit previous;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
        auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limited = previous;
        limited.rlim_cur = from_source ? (2u << 20) + 8192 : 1u << 16;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        std::vector<uint8_t> bytes(from_source ? 5u << 20 : 1u << 20, 0x5A);
        std::optional<RunExit> exit;
        int written_calls = 0;
        {
            OutputFile output(path, true);
            const auto written = [&] { ++written_calls; };
            if (from_source) {
                output.start_background_write(
                    4096, bytes.size(),
                    [&](uint64_t at, std::span<uint8_t> piece) {
                        std::copy_n(bytes.begin() + at, piece.size(), piece.begin());
                    },
                    written);
            } else {
                output.start_background_write(4096, bytes, written);
            }
            output.write(std::vector<uint8_t>{1, 2, 3});
            CapturedOutput quiet(stderr);
            exit = run_exit([&] { output.close(); });
            quiet.text();
        }
        setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previous_handler);
        reset_cleanup_state();
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->status, -2);
        EXPECT_EQ(exit->message, "ruz3iva: cannot write file `" + path + "'\n");
        EXPECT_FALSE(dir.exists("m.plk"));
        EXPECT_EQ(written_calls, 0);
    }
}

}  // namespace
}  // namespace plk::test
