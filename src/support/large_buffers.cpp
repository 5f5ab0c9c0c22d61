#include "support/large_buffers.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace plk {
namespace {

constexpr size_t large_buffer_size = size_t{2} << 20;  // one large page of x86-64

// Advice for the whole pages inside [data, data + size), or for every page it touches.
void advise(void* data, size_t size, bool outward) {
#ifdef MADV_HUGEPAGE
    if (data == nullptr || size < large_buffer_size) return;
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<uintptr_t>(data);
    const auto begin = (first + (outward ? 0 : page - 1)) & ~(page - 1);
    const auto end = (first + size + (outward ? page - 1 : 0)) & ~(page - 1);
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
    (void)outward;
#endif
}

}  // namespace

void advise_large_pages(void* data, size_t size) {
    advise(data, size, false);
}

void advise_large_pages_around(void* data, size_t size) {
    advise(data, size, true);
}

}  // namespace plk
