// Threads that help the main thread through large inputs. They block the signals the run catches,
// so the cleanup always runs on the main thread, and their work never throws.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace plk {

// A thread running `work` with SIGINT, SIGTERM and SIGHUP blocked. Not joinable when no thread
// could be started: the caller then does the work itself.
std::thread start_worker(std::function<void()> work);

// With false, start_worker starts no thread, so every share and background write is done by
// its caller, with the same results: for fuzz targets that cut small inputs into shares.
void allow_worker_threads(bool allowed);

// Threads worth using for work that can be cut into parts: at most `most`, at most the machine's
// cores, and 1 on a single core.
unsigned worker_count(unsigned most);

// Runs work(0) .. work(count - 1), all but the first on threads of their own, and returns when all
// are done. A share whose thread cannot be started is done here. `work` must not throw. Passes
// over a count use run_in_shares.
template <typename Work>
void run_shares(unsigned count, const Work& work) {
    std::vector<std::thread> threads;
    threads.reserve(count);
    unsigned started = 1;
    for (; started < count; ++started) {
        std::thread thread = start_worker([&work, started]() noexcept { work(started); });
        if (!thread.joinable()) break;
        threads.push_back(std::move(thread));
    }
    work(0u);
    for (unsigned c = started; c < count; ++c) work(c);
    for (std::thread& thread : threads) thread.join();
}

// Part `c` of [0, count) cut into `shares` contiguous parts of about equal size; each bound but
// the last (`count`) is a multiple of `unit`.
struct ShareBounds {
    uint64_t begin;
    uint64_t end;
};

inline ShareBounds share_bounds(uint64_t count, unsigned shares, unsigned c, uint64_t unit = 1) {
    const uint64_t units = (count + unit - 1) / unit;
    return {std::min(count, units * c / shares * unit),
            std::min(count, units * (c + 1) / shares * unit)};
}

// The one way a pass is cut into shares: work(c, begin, end) for each part of [0, count) as
// share_bounds cuts it, as run_shares runs them (so `work` must not throw). One share is the
// whole count, done here.
template <typename Work>
void run_in_shares(uint64_t count, unsigned shares, const Work& work, uint64_t unit = 1) {
    run_shares(shares, [&](unsigned c) noexcept {
        const ShareBounds bounds = share_bounds(count, shares, c, unit);
        work(c, bounds.begin, bounds.end);
    });
}

}  // namespace plk
