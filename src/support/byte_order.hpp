// Little-endian access to bytes, and records viewed in place over them.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace plk {

// True when [offset, offset + length) lies inside a buffer of `size` bytes, without overflow.
inline bool fits(size_t size, uint64_t offset, uint64_t length) {
    return offset <= size && length <= size - offset;
}

// A little-endian integer field of a stored record: its bytes, read and written through memcpy,
// so that a record made of such fields has alignment 1 and lies over a file's bytes anywhere.
template <typename T>
class LittleEndian {
    static_assert(std::is_integral_v<T>);

  public:
    LittleEndian() = default;
    LittleEndian(T value) { *this = value; }

    operator T() const {
        T value;
        std::memcpy(&value, bytes_, sizeof value);
        if constexpr (std::endian::native == std::endian::big) value = swapped(value);
        return value;
    }
    LittleEndian& operator=(T value) {
        if constexpr (std::endian::native == std::endian::big) value = swapped(value);
        std::memcpy(bytes_, &value, sizeof value);
        return *this;
    }
    LittleEndian& operator+=(T delta) { return *this = static_cast<T>(T(*this) + delta); }
    LittleEndian& operator++() { return *this += 1; }

  private:
    static T swapped(T value) {
        using U = std::make_unsigned_t<T>;
        U u = static_cast<U>(value);
        U r = 0;
        for (size_t k = 0; k < sizeof(T); ++k)
            r = static_cast<U>((r << 8) | ((u >> (8 * k)) & 0xFF));
        return static_cast<T>(r);
    }

    uint8_t bytes_[sizeof(T)];
};

using ul16 = LittleEndian<uint16_t>;
using ul32 = LittleEndian<uint32_t>;
using il16 = LittleEndian<int16_t>;
using il32 = LittleEndian<int32_t>;
static_assert(sizeof(ul32) == 4 && alignof(ul32) == 1 && std::is_trivially_copyable_v<ul32>);

inline uint16_t load_u16(const uint8_t* p) {
    ul16 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline uint32_t load_u32(const uint8_t* p) {
    ul32 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store_u32(uint8_t* p, uint32_t value) {
    const ul32 v = value;
    std::memcpy(p, &v, sizeof v);
}

inline void append_u16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

inline void append_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// A record of little-endian fields (alignment 1, no padding), viewed where it is stored.
template <typename Record>
concept StoredRecord = alignof(Record) == 1 && std::is_trivially_copyable_v<Record>;

// The record at `offset`, or nothing when it does not lie whole inside `bytes`.
template <StoredRecord Record>
const Record* record_at(std::span<const uint8_t> bytes, uint64_t offset) {
    if (!fits(bytes.size(), offset, sizeof(Record))) return nullptr;
    return reinterpret_cast<const Record*>(bytes.data() + offset);
}

// `count` records from `offset` on, or nothing when they do not lie whole inside `bytes`.
template <StoredRecord Record>
std::optional<std::span<const Record>> records_at(std::span<const uint8_t> bytes, uint64_t offset,
                                                  uint64_t count) {
    if (count > bytes.size() / sizeof(Record) ||
        !fits(bytes.size(), offset, count * sizeof(Record)))
        return std::nullopt;
    if (count == 0) return std::span<const Record>();
    return std::span<const Record>(reinterpret_cast<const Record*>(bytes.data() + offset),
                                   static_cast<size_t>(count));
}

// Appends the record's stored bytes.
template <StoredRecord Record>
void append_record(std::vector<uint8_t>& out, const Record& record) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
    out.insert(out.end(), bytes, bytes + sizeof(Record));
}

}  // namespace plk
