#include "support/worker_threads.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <exception>

#include "support/signals.hpp"

namespace plk {
namespace {

std::atomic<bool> threads_allowed{true};

}  // namespace

void allow_worker_threads(bool allowed) {
    threads_allowed = allowed;
}

std::thread start_worker(std::function<void()> work) {
    if (!threads_allowed) return std::thread();
    sigset_t previous;
    // The new thread inherits the mask it is started under.
    pthread_sigmask(SIG_BLOCK, &cleanup_signals(), &previous);
    std::thread thread;
    try {
        thread = std::thread(std::move(work));
    } catch (const std::exception&) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread;
}

unsigned worker_count(unsigned most) {
    unsigned cores = std::thread::hardware_concurrency();
    return cores > 1 ? std::max(std::min(cores, most), 1u) : 1;
}

}  // namespace plk
