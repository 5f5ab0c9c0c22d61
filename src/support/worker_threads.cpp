#include "support/worker_threads.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <exception>

namespace plk {

std::thread start_worker(std::function<void()> work) {
    sigset_t blocked;
    sigset_t previous;
    sigemptyset(&blocked);
    for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&blocked, number);
    // The new thread inherits the mask it is started under.
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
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
