// A global object (a constructor table entry; its destructor goes through atexit) and a try/catch
// (frame records with a personality routine).
#include <stdexcept>

struct Counter {
    Counter() : value(42) {}
    ~Counter() { value = 0; }
    int value;
};

Counter global_counter;

extern "C" int checked_add(int x) {
    try {
        if (x < 0) throw std::runtime_error("negative");
        return global_counter.value + x;
    } catch (const std::exception&) {
        return -1;
    }
}
