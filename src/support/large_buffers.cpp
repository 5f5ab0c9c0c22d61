/*
 * Passes the kernel a large-page hint for big buffers and ignores its result, since only speed
 * depends on it.
 */
#include "support/large_buffers.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace plk {
namespace {

constexpr size_t large_buffer_size = size_t{2} << 20;  // one large page of x86-64

}  // namespace

void advise_large_pages(const void* data, size_t size) {
#ifdef MADV_HUGEPAGE
    if (data == nullptr || size < large_buffer_size) return;
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    // madvise needs a page-aligned start; rounding inwards keeps to whole pages: with 4096-byte
    // pages, 0x200000 bytes at 0x1010 become [0x2000, 0x201000).
    const auto begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

}  // namespace plk
