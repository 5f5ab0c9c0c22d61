/*
 * Exercises the worker threads through their two ways of taking work: passes cut into shares,
 * which return when the shares are done, and background jobs, which the caller joins. Results are
 * collected in atomics, or in plain variables with one writer that are read only after the pass or
 * the join. Tests that need a second thread skip themselves on one processor, while the others do
 * a background job themselves when no thread was given. The remaining tests cover signal masks,
 * thread limits, processor sets and restarting after a stop.
 */
#include "support/worker_threads.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/signals.hpp"

namespace plk {
namespace {

// With a null set, pthread_sigmask changes nothing and only reports the calling thread's mask, so
// this must run on the thread being examined.
bool cleanup_signals_blocked() {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    for (int number : {SIGINT, SIGTERM, SIGHUP})
        if (!sigismember(&mask, number)) return false;
    return true;
}

// Opened once by one thread, waited for by others.
struct Latch {
    std::mutex mutex;
    std::condition_variable changed;
    bool set = false;
    void open() {
        std::lock_guard lock(mutex);
        set = true;
        // Notified under the lock, so a waiter cannot return before the notification is complete.
        changed.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex);
        // The predicate lets a wait that comes after open() return at once, and sends a spurious
        // wakeup back to sleep.
        changed.wait(lock, [&] { return set; });
    }
};

bool has_helpers() {
    return worker_count(2) > 1;
}

// A count of 0 must call nothing: `done` is then empty, and any call would index outside it.
TEST(WorkerThreads, EveryShareIsDoneOnceAndTheCallerDoesTheFirst) {
    for (unsigned count : {0u, 1u, 2u, 5u, 64u}) {
        std::vector<std::atomic<int>> done(count);
        std::thread::id first;
        run_shares(count, [&](unsigned c) noexcept {
            if (c == 0) first = std::this_thread::get_id();
            // Counting rather than setting a flag shows a share done twice as well as one left
            // out.
            done[c].fetch_add(1);
        });
        for (unsigned c = 0; c < count; ++c) EXPECT_EQ(done[c].load(), 1) << count << " " << c;
        if (count > 0) {
            EXPECT_EQ(first, std::this_thread::get_id());
        }
    }
}

// A background job runs its own pass while the caller runs a pass whose shares each start another,
// so a scheme that lets waiting passes hold up one another would hang here.
TEST(WorkerThreads, SharesOfNestedPassesAndBackgroundWorkAllFinish) {
    std::atomic<uint64_t> sum{0};
    auto work = [&] {
        run_in_shares(1000, 4, [&](unsigned, uint64_t begin, uint64_t end) noexcept {
            for (uint64_t i = begin; i < end; ++i) sum += i;
        });
    };
    // Not joinable (one processor): the caller does it, as every caller of start_worker does.
    WorkerThread beside = start_worker(work);
    if (!beside.joinable()) work();
    run_shares(8, [&](unsigned) noexcept {
        run_in_shares(100, 3, [&](unsigned, uint64_t begin, uint64_t end) noexcept {
            for (uint64_t i = begin; i < end; ++i) sum += i;
        });
    });
    // Also reached when no thread was given, so join() has to accept a WorkerThread that is not
    // joinable.
    beside.join();
    EXPECT_FALSE(beside.joinable());
    // The background pass adds 0 to 999, which is 499500; the eight nested passes add 4950 each,
    // which is 39600; together 539100.
    EXPECT_EQ(sum.load(), 999u * 1000 / 2 + 8u * 99 * 100 / 2);
}

TEST(WorkerThreads, APassCarriesTheExceptionOfItsFirstFailingShare) {
    for (unsigned shares : {1u, 2u, 5u}) {
        SCOPED_TRACE(shares);
        std::vector<std::atomic<int>> done(shares);
        try {
            run_in_shares(100, shares, [&](unsigned c, uint64_t, uint64_t) {
                done[c].fetch_add(1);
                // Shares 1 and 3 fail (the only share fails when there is one).
                if (c % 2 == 1 || shares == 1) throw std::runtime_error(std::to_string(c));
            });
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            // First means lowest share number, not earliest in time: with five shares, 1 and 3
            // both throw and "1" is expected whichever ran sooner.
            EXPECT_EQ(std::string(e.what()), shares == 1 ? "0" : "1");
        }
        // A failing share ends only itself: every other share ran.
        for (unsigned c = 0; c < shares; ++c) EXPECT_EQ(done[c].load(), 1) << c;
    }
}

TEST(WorkerThreads, HelpersKeepTheCleanupSignalsBlocked) {
    if (!has_helpers()) GTEST_SKIP() << "one processor: no helpers";
    // A new thread inherits its creator's mask, so the checks below prove something only if the
    // caller has these signals unblocked.
    ASSERT_FALSE(cleanup_signals_blocked());
    // Share 1 can only be taken by a helper while the caller waits for it in share 0.
    Latch share_one_ran;
    bool blocked_in_share = false;
    run_shares(2, [&](unsigned c) noexcept {
        if (c == 0) {
            share_one_ran.wait();
        } else {
            blocked_in_share = cleanup_signals_blocked();
            share_one_ran.open();
        }
    });
    EXPECT_TRUE(blocked_in_share);

    bool blocked_beside = false;
    std::thread::id beside_id;
    WorkerThread beside = start_worker([&] {
        blocked_beside = cleanup_signals_blocked();
        beside_id = std::this_thread::get_id();
    });
    ASSERT_TRUE(beside.joinable());
    beside.join();
    EXPECT_TRUE(blocked_beside);
    EXPECT_NE(beside_id, std::this_thread::get_id());
    // Starting helpers must leave the caller's own mask as it was, or an interrupt would no longer
    // reach it.
    EXPECT_FALSE(cleanup_signals_blocked());
}

TEST(WorkerThreads, BackgroundWorkRunsBesideTheCallerEvenWhenEveryHelperIsBusy) {
    if (!has_helpers()) GTEST_SKIP() << "one processor: no helpers";
    // More waiting jobs than helpers: each gets a thread, so the last one can release them all.
    constexpr int jobs = 12;
    // Declared before the vector, so the latch is destroyed after the thread handles whose jobs
    // refer to it.
    Latch release;
    std::vector<WorkerThread> waiting;
    for (int n = 0; n < jobs; ++n) {
        waiting.push_back(start_worker([&] { release.wait(); }));
        ASSERT_TRUE(waiting.back().joinable());
    }
    // Reached only once all twelve jobs have threads; a job queued behind the blocked ones could
    // not have counted as running beside the caller.
    release.open();
    for (WorkerThread& job : waiting) job.join();
}

TEST(WorkerThreads, NoThreadTakesWorkWhenThreadsAreNotAllowed) {
    // Named so that it lives to the end of the test and covers every check below.
    const ThreadLimit none({.threads = 1});
    EXPECT_EQ(worker_count(8), 1u);
    // Each share writes only its own slot. An untouched slot holds the id of no thread, so a
    // skipped share fails the comparison too.
    std::vector<std::thread::id> ids(6);
    run_shares(6, [&](unsigned c) noexcept { ids[c] = std::this_thread::get_id(); });
    for (const std::thread::id& id : ids) EXPECT_EQ(id, std::this_thread::get_id());
    EXPECT_FALSE(start_worker([] {}).joinable());
    {
        // Nested: a limit that allows them again does not undo the outer refusal.
        const ThreadLimit again({.threads = ThreadUse::automatic});
        EXPECT_FALSE(ThreadLimit::helpers_allowed());
        EXPECT_EQ(worker_count(8), 1u);
    }
}

TEST(WorkerThreads, TheWorkerCountFollowsTheProcessorSet) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    const unsigned processors = static_cast<unsigned>(CPU_COUNT(&all));
    EXPECT_EQ(worker_count(1000), processors);
    EXPECT_EQ(worker_count(1), 1u);
    // A thread of its own, pinned as `taskset -c N` pins a run: one worker, then two.
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu)
        if (CPU_ISSET(cpu, &all)) cpus.push_back(cpu);
    // Process id 0 means the calling thread, so pinning inside a separate thread leaves the test's
    // own processor set alone.
    std::thread pinned([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpus[0], &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        EXPECT_EQ(worker_count(4), 1u);
        if (cpus.size() < 2) return;
        // Adds to the set, which now holds two processors; the worker count has to follow the
        // change within the same thread.
        CPU_SET(cpus[1], &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        EXPECT_EQ(worker_count(4), 2u);
    });
    pinned.join();
}

TEST(WorkerThreads, StoppedHelpersStartAgainForLaterWork) {
    // Gives the stop below helpers to end, where the machine allows any; this pass counts nothing.
    run_shares(4, [](unsigned) noexcept {});
    stop_worker_threads();
    std::atomic<int> done{0};
    run_shares(4, [&](unsigned) noexcept { ++done; });
    auto work = [&] { ++done; };
    WorkerThread beside = start_worker(work);
    if (!beside.joinable()) work();
    beside.join();
    // Four shares of the second pass and one background job.
    EXPECT_EQ(done.load(), 5);
    stop_worker_threads();
}

}  // namespace
}  // namespace plk
