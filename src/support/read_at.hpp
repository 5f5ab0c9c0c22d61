// Reading a file's bytes at an offset, whatever the file position.
#pragma once

#include <cstdint>
#include <span>

namespace plk {

// Bytes [offset, offset + out.size()) of the file open at `fd` into `out`, going on after an
// interrupted or short read; false when they cannot all be read. Safe on several threads at once.
bool read_at(int fd, uint64_t offset, std::span<uint8_t> out) noexcept;

}  // namespace plk
