// Catches, in another object, what raise.cpp throws.
#include <cstdio>
#include <cstring>
#include <exception>

#include "shared.hpp"

// Turns what raise.cpp throws into int results: "failure number 3" gives its length, 16, while n
// <= 0 throws nothing and gives 0.
extern "C" int catch_runtime_error(int n) {
    try {
        raise_runtime_error(n);
        return 0;
    } catch (const std::exception& e) {
        std::printf("caught: %s\n", e.what());
        return static_cast<int>(std::strlen(e.what()));
    }
}

extern "C" int catch_tracked(int n) {
    try {
        raise_tracked(n);
        return -1;
    } catch (const Tracked& t) {
        // Bound by reference: another copy would print its own lines.
        std::printf("caught Tracked %d\n", t.value);
        return t.value * 2;
    }
}
