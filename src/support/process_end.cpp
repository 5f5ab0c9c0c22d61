#include "support/process_end.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "support/worker_threads.hpp"

namespace plk {
namespace {

std::atomic<bool> ends_with_run{false};

}  // namespace

void process_ends_with_run() {
    ends_with_run = true;
}

bool run_ends_process() {
    return ends_with_run;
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
