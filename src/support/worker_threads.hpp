// Threads that help the main thread through large inputs: a few helpers started once for the
// run (at its first work for them), which take the shares of a pass and the work begun beside
// the main thread. They block the signals the run catches, so the cleanup always runs on the main
// thread, and nothing is thrown out of them: run_in_shares carries a share's exception back to
// its caller.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <vector>

namespace plk {

// Ends the helpers and waits for them; every WorkerThread must have been joined. Work that comes
// later starts them again.
void stop_worker_threads();

// How the run uses threads, said in one place: the setting a ThreadLimit puts in force.
struct ThreadUse {
    static constexpr unsigned automatic = 0;
    // automatic: helpers as the processors allow; 1: no helper takes any work, every share and
    // every start_worker is done by its caller, with the same results (builds too small to pay
    // for threads, fuzz targets).
    unsigned threads = automatic;
    // automatic: each pass over a large table is cut into as many shares as its size pays for
    // (module/table_workers.hpp); N: every such pass into N shares whatever its size.
    unsigned pass_shares = automatic;
};

// While it lives, the run uses threads as `use` says; inside a limit of one thread every limit
// keeps to one. The setting before comes back however the scope is left.
class ThreadLimit {
  public:
    // What is in force now.
    static ThreadUse current();
    // Whether helpers may take work: not inside a limit of one thread.
    static bool helpers_allowed() { return current().threads != 1; }

    explicit ThreadLimit(ThreadUse use);
    ~ThreadLimit();
    ThreadLimit(const ThreadLimit&) = delete;
    ThreadLimit& operator=(const ThreadLimit&) = delete;

  private:
    ThreadUse before_;
};

// Work begun beside its caller by start_worker, waited for by join(). Not joinable when the
// work was done by the caller itself.
class WorkerThread {
  public:
    struct Job;
    WorkerThread() = default;
    explicit WorkerThread(Job* job) : job_(job) {}
    WorkerThread(WorkerThread&& other) noexcept;
    WorkerThread& operator=(WorkerThread&& other) noexcept;
    // Waits for the work.
    ~WorkerThread();

    bool joinable() const { return job_ != nullptr; }
    void join() noexcept;

  private:
    Job* job_ = nullptr;  // owned
};

// `work` on a helper of its own (one more is started when every helper is busy), with SIGINT,
// SIGTERM and SIGHUP blocked. Not joinable when no helper could take it (threads not allowed, a
// single processor, no thread could be started): the caller then does the work itself.
WorkerThread start_worker(std::function<void()> work);

// The most shares a pass that allocates is cut into: each thread that allocates takes an
// allocator arena and a stack of address space, and eight took what a build under a 512 MB
// address-space limit needs.
constexpr unsigned max_allocating_workers = 4;

// Threads worth using for work that can be cut into parts: at most `most`, at most the
// processors the calling thread may run on, and 1 on a single processor or when threads are
// not allowed.
unsigned worker_count(unsigned most);

namespace detail {
void run_shares(unsigned count, void (*run)(const void* work, unsigned c), const void* work);
}

// Runs work(0) .. work(count - 1) and returns when all are done: work(0) here, first; the others
// as idle helpers and this thread take them, this thread doing every share no helper took.
// `work` must not throw. Passes over a count use run_in_shares, which carries their exceptions.
template <typename Work>
void run_shares(unsigned count, const Work& work) {
    detail::run_shares(
        count, [](const void* w, unsigned c) { (*static_cast<const Work*>(w))(c); }, &work);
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
// share_bounds cuts it, as run_shares runs them. One share is the whole count, done here. A share
// that throws ends only itself; once every share is done, the exception of the first share (in
// share order) that threw is thrown here.
template <typename Work>
void run_in_shares(uint64_t count, unsigned shares, const Work& work, uint64_t unit = 1) {
    const auto share = [&](unsigned c) {
        const ShareBounds bounds = share_bounds(count, shares, c, unit);
        work(c, bounds.begin, bounds.end);
    };
    if constexpr (noexcept(work(0u, uint64_t{0}, uint64_t{0}))) {
        // Nothing to carry, nothing to allocate: safe inside work that must not throw.
        run_shares(shares, [&](unsigned c) noexcept { share(c); });
    } else if (shares == 1) {
        share(0);
    } else if (shares > 1) {
        std::vector<std::exception_ptr> failures(shares);
        run_shares(shares, [&](unsigned c) noexcept {
            try {
                share(c);
            } catch (...) {
                failures[c] = std::current_exception();
            }
        });
        for (const std::exception_ptr& failure : failures)
            if (failure) std::rethrow_exception(failure);
    }
}

}  // namespace plk
