// assert, as a module built without NDEBUG has it.
#undef NDEBUG
#include <cassert>

extern "C" int checked_increment(int n) {
    assert(n > 0 && "n must be positive");
    return n + 1;
}
