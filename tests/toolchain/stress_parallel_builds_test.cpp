// Many builds at once, each in a folder of its own: every module is byte for byte the first
// one, and no run leaves anything but its results.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "testlib/coff_builder.hpp"
#include "testlib/toolchain.hpp"

using namespace plk::test;

namespace {

// Run 0 is the reference build, so the worker threads share the other 999 numbers, 1 to 999.
constexpr int build_count = 1000;
constexpr int parallel_runs = 8;

// A constructor, a destructor and exception frames: the second link with plk_tmpi.o and
// plk_tmpf.o runs in every build, next to seven others doing the same.
const char* const cxx_source = R"(
#include <cstdio>
struct Counter { int n; Counter() : n(1) {} ~Counter() { std::printf("%d\n", n); } };
static Counter counter;
extern "C" int bump(int by) { if (by < 0) throw by; counter.n += by; return counter.n; }
extern "C" int guarded(int by) { try { return bump(by); } catch (int e) { return e; } }
)";

const char* const c_source = R"(
extern int imported_value;
int table[3] = {1, 2, 3};
int *table_entry(int i) { return &table[i]; }
int read_imported(void) { return imported_value + table[1]; }
)";

}  // namespace

TEST(Stress, ThousandBuildsEightAtATimeGiveTheSameBytes) {
    PLK_REQUIRE_TOOLCHAIN();
    TempDir dir;
    // Both objects are compiled once and shared by all runs, so a difference between modules comes
    // from the tool's runs and not from the compiler.
    const std::string cxx = compile_text(dir.path(), "counter.cpp", cxx_source, {"-O1"});
    const std::string c = compile_text(dir.path(), "table.c", c_source, {"-O1"});
    // The output names are relative, so each run writes its own m.plk and libm.a in its own
    // folder.
    const std::vector<std::string> args = {"-o",     "m.plk", cxx,       c,    "-U",    "-D",
                                           "stress", "-P",    "dep.plk", "-I", "libm.a"};

    // Written by the reference build before a thread exists and only read afterwards, so the
    // workers compare against them without a lock.
    std::vector<uint8_t> first_module, first_library;
    std::atomic<int> next{0};
    std::mutex failures_lock;
    std::vector<std::string> failures;
    // Workers report through this list instead of asserting. It keeps the first 20 texts, so the
    // count printed at the end stops at 20 however many runs fail.
    auto note = [&](const std::string& text) {
        std::lock_guard<std::mutex> hold(failures_lock);
        if (failures.size() < 20) failures.push_back(text);
    };
    {
        // The reference build, alone.
        const std::string folder = dir.file("run0");
        // The fatal assertions return from the test body, so they stand before the threads start:
        // leaving while a thread is still joinable would terminate the program.
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        RunResult r = run_tool_with_toolchain(folder, args);
        ASSERT_EQ(r.status, 0) << r.err;
        first_module = read_file(folder + "/m.plk");
        first_library = read_file(folder + "/libm.a");
        // An empty reference would make empty modules compare as equal.
        ASSERT_FALSE(first_module.empty());
        next = 1;
    }
    auto worker = [&] {
        // The atomic increment hands each number to one worker. A worker stops at its first number
        // of 1000 or more, so with eight of them `next` ends at 1008.
        for (int i; (i = next++) < build_count;) {
            const std::string folder = dir.file("run" + std::to_string(i));
            if (mkdir(folder.c_str(), 0755) != 0) {
                note("cannot make " + folder);
                continue;
            }
            RunResult r = run_tool_with_toolchain(folder, args);
            if (r.status != 0)
                note("run " + std::to_string(i) + ": status " + std::to_string(r.status) + " " +
                     r.err);
            if (read_file(folder + "/m.plk") != first_module)
                note("run " + std::to_string(i) + ": module differs");
            if (read_file(folder + "/libm.a") != first_library)
                note("run " + std::to_string(i) + ": import library differs");
            // Nothing of the run's own temporaries stays behind.
            std::vector<std::string> left;
            for (const auto& entry : std::filesystem::directory_iterator(folder))
                left.push_back(entry.path().filename().string());
            // Directory iteration has no fixed order; sorted, "libm.a" comes before "m.plk".
            std::sort(left.begin(), left.end());
            if (left != std::vector<std::string>{"libm.a", "m.plk"})
                note("run " + std::to_string(i) + ": left " + std::to_string(left.size()) +
                     " files");
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < parallel_runs; ++t) threads.emplace_back(worker);
    // The workers use this function's locals by reference, so all must end before it returns.
    // After the joins `failures` is read without its lock.
    for (std::thread& thread : threads) thread.join();
    EXPECT_TRUE(failures.empty()) << failures.size()
                                  << " problems, first: " << (failures.empty() ? "" : failures[0]);
}
