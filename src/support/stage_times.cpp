#include "support/stage_times.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/failure.hpp"

namespace plk {
namespace {

using Clock = std::chrono::steady_clock;

// From the start of the process.
Clock::time_point last = Clock::now();

bool enabled() {
    static const bool on = [] {
        const char* setting = std::getenv("PLK_TIMES");
        return setting != nullptr && std::strcmp(setting, "1") == 0;
    }();
    return on;
}

}  // namespace

void stage_done(const char* step) {
    if (!enabled()) return;
    const Clock::time_point now = Clock::now();
    const double ms = std::chrono::duration<double, std::milli>(now - last).count();
    std::fprintf(stderr, "%s: time %s %.3f ms\n", program_name().c_str(), step, ms);
    last = now;
}

}  // namespace plk
