// Threads that help the main thread through large inputs: a few helpers started once for the
// run (at its first work for them), which take the shares of a pass and the work begun beside the main thread. They block the
// signals the run catches, so the cleanup always runs on the main thread, and their work never
// throws.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>

namespace plk {

// Starts the helpers now, so that no step waits for a thread to be made: one fewer than the
// processors the process may run on (sched_getaffinity), at most 7; none on one processor. The
// helpers of a run that does not call it start at its first parallel work. Calling it again
// does nothing while they run.
void start_worker_threads();

// Ends the helpers and waits for them; every WorkerThread must have been joined. Work that comes
// later starts them again.
void stop_worker_threads();

// With false, no helper takes any work: every share and every start_worker is done by its
// caller, with the same results (fuzz targets that cut small inputs into shares; builds too
// small to pay for threads).
void allow_worker_threads(bool allowed);
bool worker_threads_allowed();

// While it lives, helpers take work only when `allowed` and they were allowed before.
class WorkerThreadsAllowed {
  public:
    explicit WorkerThreadsAllowed(bool allowed) : before_(worker_threads_allowed()) {
        allow_worker_threads(before_ && allowed);
    }
    ~WorkerThreadsAllowed() { allow_worker_threads(before_); }
    WorkerThreadsAllowed(const WorkerThreadsAllowed&) = delete;
    WorkerThreadsAllowed& operator=(const WorkerThreadsAllowed&) = delete;

  private:
    bool before_;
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

// Threads worth using for work that can be cut into parts: at most `most`, at most the
// processors the calling thread may run on, and 1 on a single processor or when threads are
// not allowed.
unsigned worker_count(unsigned most);

namespace detail {
void run_shares(unsigned count, void (*run)(const void* work, unsigned c), const void* work);
}

// Runs work(0) .. work(count - 1) and returns when all are done: work(0) here, first; the others
// as idle helpers and this thread take them, this thread doing every share no helper took.
// `work` must not throw. Passes over a count use run_in_shares.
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
