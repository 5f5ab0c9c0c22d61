// The bytes of a whole file: a read-only mapping of a regular file, or a buffer of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace plk {

// Reading goes through the const members and the span conversion and never copies a mapping.
// The mutating members (non-const data(), resize) first turn a mapping into a private copy: only
// tests that damage a linker output on purpose use them.
class ByteBuffer {
  public:
    ByteBuffer() = default;
    ByteBuffer(std::vector<uint8_t> bytes);  // NOLINT: a vector is a buffer of its own
    ByteBuffer(const ByteBuffer& other);
    ByteBuffer(ByteBuffer&& other) noexcept;
    ByteBuffer& operator=(const ByteBuffer& other);
    ByteBuffer& operator=(ByteBuffer&& other) noexcept;
    ~ByteBuffer() = default;

    // `size` bytes at `data`, kept alive by `keeper` (which unmaps them when the last copy goes).
    static ByteBuffer shared(const uint8_t* data, size_t size, std::shared_ptr<const void> keeper);

    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    bool mapped() const { return keeper_ != nullptr; }
    operator std::span<const uint8_t>() const { return {data_, size_}; }      // NOLINT
    operator std::vector<uint8_t>() const { return {data_, data_ + size_}; }  // NOLINT

    uint8_t* data();
    void resize(size_t size);

    friend bool operator==(const ByteBuffer& a, const ByteBuffer& b);
    friend bool operator==(const ByteBuffer& a, const std::vector<uint8_t>& b);

  private:
    void make_own();

    std::vector<uint8_t> owned_;
    std::shared_ptr<const void> keeper_;
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// The whole file at `path`. A regular, non-empty file is mapped read-only with its pages read in
// at once; anything else (a pipe, an empty file, a failed mapping) is read into a buffer. Nothing
// when it cannot be opened or read (a directory opens but cannot be read).
//
// A mapped file that another process shortens while it is mapped raises SIGBUS on the next read
// of the lost pages. Only the tool's own linker output is read this way, which the linker has
// finished writing before it is read (a second run in the same folder waits for the first).
std::optional<ByteBuffer> read_file_bytes(const char* path);

// As read_file_bytes, for a file a tool wrote under one of the run's temporary names: only a
// regular file that `path` names itself (not through a symbolic link) is read.
std::optional<ByteBuffer> read_tool_output_bytes(const char* path);

// The whole file at `path` in a buffer of its own, never a mapping: for files the user names
// (input objects, modules), which another process may rewrite meanwhile and which are then read
// as they were or shorter. A regular file is read to its size at the start. Nothing when it
// cannot be opened or read.
std::optional<std::vector<uint8_t>> read_file_copy(const char* path);

}  // namespace plk
