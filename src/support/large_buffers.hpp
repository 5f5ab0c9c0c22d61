// Working buffers of many megabytes. Their memory is asked for in large pages where the system
// offers them on request: touching a fresh small page for the first time costs more than filling
// it, and a large module's tables span thousands of them.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace plk {

// Asks for large pages under [data, data + size) when the range is large; only a hint, which the
// system may ignore. Bytes already there stay as they are.
void advise_large_pages(void* data, size_t size);

// The same for a whole block of the allocator's, the pages it shares with others at both ends
// included: advice on a part of a mapping splits it, and a split block cannot grow by moving its
// pages.
void advise_large_pages_around(void* data, size_t size);

// vector.reserve(count), with the hint for the reserved memory.
template <typename T, typename Allocator>
void reserve_large(std::vector<T, Allocator>& vector, size_t count) {
    vector.reserve(count);
    advise_large_pages(vector.data(), vector.capacity() * sizeof(T));
}

// text.reserve(count), with the hint for the reserved memory.
inline void reserve_large(std::string& text, size_t count) {
    text.reserve(count);
    advise_large_pages(text.data(), text.capacity());
}

// vector.assign(count, value), with the hint given before the elements are written.
template <typename T>
void assign_large(std::vector<T>& vector, size_t count, const T& value) {
    vector.clear();
    reserve_large(vector, count);
    vector.assign(count, value);
}

// Leaves new elements of a trivial type as they come: for large tables written whole by the
// threads that fill them, which zeroing first would only cost time on one thread.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// Bytes that their maker writes whole (or reads into): not zeroed first.
using UnzeroedBytes = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;

}  // namespace plk
