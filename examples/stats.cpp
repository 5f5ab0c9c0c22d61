// stats.plk: C++ functions exported under their mangled names; no constructors, no exceptions.
#include "host.h"

namespace stats {

int mean(const int *values, int count)
{
    if (count <= 0) return 0;
    long long sum = 0;
    for (int i = 0; i < count; ++i) sum += values[i];
    return static_cast<int>(sum / count);
}

int largest(const int *values, int count)
{
    int best = count > 0 ? values[0] : 0;
    for (int i = 1; i < count; ++i)
        if (values[i] > best) best = values[i];
    if (count > host_config("stats.warn", 1000)) host_log("stats: many values");
    return best;
}

}  // namespace stats
