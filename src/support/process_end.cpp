#include "support/process_end.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "support/worker_threads.hpp"

namespace plk {
namespace {

std::atomic<bool> last_step{false};

}  // namespace

void run_ends_with_this_step() {
    last_step = true;
}

bool run_ends_with_step() {
    return last_step;
}

void detail::keep_until_exit(void*) {
    // Nothing refers to them again: the process's exit takes their pages.
}

void finish_process(int status) {
    if (sanitized_build) {
        stop_worker_threads();
        return;
    }
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace plk
