// Work that two threads do at once: a shared counter under the C++ library's own mutex (that of
// its thread model: std::mutex is not in every one), and exceptions thrown and caught (the
// unwinder's own locks), strings allocated and freed.
#include <ext/concurrence.h>
#include <stdexcept>
#include <string>

namespace {
__gnu_cxx::__mutex lock;
int shared;
}  // namespace

extern "C" int contend(int rounds) {
    int caught = 0;
    for (int i = 0; i < rounds; ++i) {
        {
            __gnu_cxx::__scoped_lock guard(lock);
            ++shared;
        }
        try {
            throw std::runtime_error("round " + std::to_string(i));
        } catch (const std::exception& e) {
            caught += e.what()[0] == 'r';
        }
    }
    return caught;
}

extern "C" int shared_total(void) {
    __gnu_cxx::__scoped_lock guard(lock);
    return shared;
}
