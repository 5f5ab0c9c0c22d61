#include "support/worker_threads.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "support/signals.hpp"

namespace plk {

struct WorkerThread::Job {
    std::function<void()> work;
    bool finished = false;  // guarded by the pool's mutex
    std::condition_variable done;
};

namespace {

constexpr unsigned most_helpers = 7;

// Set by ThreadLimit on the main thread only, read by helpers while it lives.
std::atomic<unsigned> thread_count{ThreadUse::automatic};
std::atomic<unsigned> pass_share_count{ThreadUse::automatic};

// The processors the calling thread may run on.
unsigned processors_in_set() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 1 ? static_cast<unsigned>(count) : 1;
}

// The shares of one run_shares call that helpers may take.
struct ShareGroup {
    ShareGroup(void (*run_share)(const void*, unsigned), const void* shared_work, unsigned shares)
        : run(run_share), work(shared_work), count(shares) {}

    void (*run)(const void* work, unsigned c);
    const void* work;
    unsigned count;
    std::atomic<unsigned> next{1};  // share 0 is the caller's
    unsigned helpers = 0;           // inside the group; guarded by the pool's mutex
    std::condition_variable left;
};

void take_shares(ShareGroup& group) noexcept {
    for (unsigned c; (c = group.next.fetch_add(1, std::memory_order_relaxed)) < group.count;)
        group.run(group.work, c);
}

class Pool {
  public:
    ~Pool() { stop(); }

    void stop() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            threads = std::move(threads_);
            threads_.clear();
            wake_.notify_all();
        }
        for (std::thread& thread : threads) thread.join();
        std::lock_guard lock(mutex_);
        stopping_ = false;
        started_ = false;
    }

    // False when no helper will ever look at the group: the caller does every share.
    bool offer(ShareGroup& group) {
        std::lock_guard lock(mutex_);
        start_locked();
        if (threads_.empty()) return false;
        groups_.push_back(&group);
        const unsigned spare =
            idle_ > jobs_.size() ? idle_ - static_cast<unsigned>(jobs_.size()) : 0;
        for (unsigned woken = 0; woken < spare && woken + 1 < group.count; ++woken)
            wake_.notify_one();
        return true;
    }

    // Once every share is taken: no helper enters the group again, and those inside are done.
    void withdraw(ShareGroup& group) {
        std::unique_lock lock(mutex_);
        for (auto at = groups_.begin(); at != groups_.end(); ++at) {
            if (*at == &group) {
                groups_.erase(at);
                break;
            }
        }
        group.left.wait(lock, [&] { return group.helpers == 0; });
    }

    bool take_job(WorkerThread::Job& job) {
        std::lock_guard lock(mutex_);
        start_locked();
        if (!started_with_helpers_) return false;
        if (idle_ <= jobs_.size() && !add_thread()) return false;
        jobs_.push_back(&job);
        wake_.notify_one();
        return true;
    }

    void wait(WorkerThread::Job& job) {
        std::unique_lock lock(mutex_);
        job.done.wait(lock, [&] { return job.finished; });
    }

  private:
    void start_locked() {
        if (started_) return;
        started_ = true;
        const unsigned helpers = std::min(processors_in_set(), most_helpers + 1) - 1;
        started_with_helpers_ = helpers > 0;
        for (unsigned n = 0; n < helpers; ++n)
            if (!add_thread()) break;
    }

    // A thread of the pool, started with the cleanup signals blocked (it inherits the mask).
    bool add_thread() {
        sigset_t previous;
        ::pthread_sigmask(SIG_BLOCK, &cleanup_signals(), &previous);
        bool added = true;
        try {
            threads_.emplace_back([this] { serve(); });
        } catch (const std::exception&) {
            added = false;
        }
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return added;
    }

    void serve() noexcept {
        std::unique_lock lock(mutex_);
        while (true) {
            if (!jobs_.empty()) {
                WorkerThread::Job* job = jobs_.front();
                jobs_.pop_front();
                lock.unlock();
                job->work();
                // What the work holds goes here, as with a thread of its own.
                job->work = nullptr;
                lock.lock();
                job->finished = true;
                job->done.notify_all();
                continue;
            }
            if (!groups_.empty()) {
                ShareGroup* group = groups_.front();
                if (group->next.load(std::memory_order_relaxed) >= group->count) {
                    groups_.pop_front();
                    continue;
                }
                ++group->helpers;
                lock.unlock();
                take_shares(*group);
                lock.lock();
                if (--group->helpers == 0) group->left.notify_all();
                continue;
            }
            if (stopping_) return;
            ++idle_;
            wake_.wait(lock);
            --idle_;
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<WorkerThread::Job*> jobs_;
    std::deque<ShareGroup*> groups_;
    std::vector<std::thread> threads_;
    unsigned idle_ = 0;  // threads waiting for work
    bool started_ = false;
    bool started_with_helpers_ = false;
    bool stopping_ = false;
};

Pool& pool() {
    static Pool the_pool;
    return the_pool;
}

}  // namespace

void stop_worker_threads() {
    pool().stop();
}

ThreadLimit::ThreadLimit(ThreadUse use) : before_(current()) {
    thread_count = before_.threads == 1 ? 1 : use.threads;
    pass_share_count = use.pass_shares;
}

ThreadLimit::~ThreadLimit() {
    thread_count = before_.threads;
    pass_share_count = before_.pass_shares;
}

ThreadUse ThreadLimit::current() {
    return {thread_count, pass_share_count};
}

WorkerThread::WorkerThread(WorkerThread&& other) noexcept
    : job_(std::exchange(other.job_, nullptr)) {}

WorkerThread& WorkerThread::operator=(WorkerThread&& other) noexcept {
    if (this != &other) {
        join();
        job_ = std::exchange(other.job_, nullptr);
    }
    return *this;
}

WorkerThread::~WorkerThread() {
    join();
}

void WorkerThread::join() noexcept {
    if (!job_) return;
    pool().wait(*job_);
    delete std::exchange(job_, nullptr);
}

WorkerThread start_worker(std::function<void()> work) {
    if (!ThreadLimit::helpers_allowed()) return WorkerThread();
    std::unique_ptr<WorkerThread::Job> job;
    try {
        job = std::make_unique<WorkerThread::Job>();
    } catch (const std::exception&) {
        return WorkerThread();
    }
    job->work = std::move(work);
    if (!pool().take_job(*job)) return WorkerThread();
    return WorkerThread(job.release());
}

unsigned worker_count(unsigned most) {
    if (!ThreadLimit::helpers_allowed()) return 1;
    return std::max(std::min(processors_in_set(), most), 1u);
}

namespace detail {

void run_shares(unsigned count, void (*run)(const void* work, unsigned c), const void* work) {
    if (count == 0) return;
    if (count == 1 || !ThreadLimit::helpers_allowed()) {
        for (unsigned c = 0; c < count; ++c) run(work, c);
        return;
    }
    ShareGroup group{run, work, count};
    const bool offered = pool().offer(group);
    run(work, 0);
    take_shares(group);
    if (offered) pool().withdraw(group);
}

}  // namespace detail

}  // namespace plk
