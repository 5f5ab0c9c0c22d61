// Little-endian reads and writes of byte buffers for the tests, the benchmark and the fuzz
// targets. Written apart from the tool's own on purpose: what checks the tool must not reuse it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace plk::test {

// At a pointer; the caller knows the bytes are there.
inline uint16_t get_u16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t get_u32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline void set_u16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void set_u32(uint8_t* p, uint32_t v) {
    for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(v >> (8 * k));
}

// At an offset of a vector; an offset outside it throws std::out_of_range.
inline void check_within(const std::vector<uint8_t>& bytes, size_t at, size_t length) {
    if (at > bytes.size() || length > bytes.size() - at)
        throw std::out_of_range("byte offset outside the buffer");
}

inline uint16_t get_u16(const std::vector<uint8_t>& bytes, size_t at) {
    check_within(bytes, at, 2);
    return get_u16(bytes.data() + at);
}

inline uint32_t get_u32(const std::vector<uint8_t>& bytes, size_t at) {
    check_within(bytes, at, 4);
    return get_u32(bytes.data() + at);
}

inline void put_u16(std::vector<uint8_t>& bytes, size_t at, uint16_t v) {
    check_within(bytes, at, 2);
    set_u16(bytes.data() + at, v);
}

inline void put_u32(std::vector<uint8_t>& bytes, size_t at, uint32_t v) {
    check_within(bytes, at, 4);
    set_u32(bytes.data() + at, v);
}

// At the end of a vector.
inline void add_u16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

inline void add_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

// The name's bytes and a terminating zero.
inline void add_name(std::vector<uint8_t>& out, std::string_view name) {
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(0);
}

}  // namespace plk::test
