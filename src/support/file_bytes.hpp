// The bytes of a whole file: a read-only mapping of a regular file, or a buffer of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace plk {

// Bytes read from a file, in a buffer of their own. It grows without zero-filling what the next
// read overwrites, and a large one grows by moving its pages rather than copying its bytes.
class FileBytes {
  public:
    FileBytes() = default;
    FileBytes(const uint8_t* first, const uint8_t* last);
    FileBytes(const FileBytes& other) : FileBytes(other.begin(), other.end()) {}
    FileBytes(FileBytes&& other) noexcept;
    FileBytes& operator=(const FileBytes& other);
    FileBytes& operator=(FileBytes&& other) noexcept;
    ~FileBytes();

    const uint8_t* data() const { return data_; }
    uint8_t* data() { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    const uint8_t* begin() const { return data_; }
    const uint8_t* end() const { return data_ + size_; }
    operator std::span<const uint8_t>() const { return {data_, size_}; }  // NOLINT

    // Room for `count` bytes (bad_alloc when there is none); the bytes held stay.
    void reserve(size_t count);
    // `count` bytes held, within the capacity: bytes beyond the old size are left as they are
    // until written.
    void resize_within(size_t count) { size_ = count <= capacity_ ? count : capacity_; }
    void clear() { size_ = 0; }

    friend bool operator==(const FileBytes& a, const std::vector<uint8_t>& b);

  private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// Read only: through the members and the span conversion, never copying a mapping. (A test that
// wants damaged bytes damages a vector and wraps it.)
class ByteBuffer {
  public:
    ByteBuffer() = default;
    ByteBuffer(FileBytes bytes);                    // NOLINT: a buffer of its own
    ByteBuffer(const std::vector<uint8_t>& bytes);  // NOLINT: a copy of the bytes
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
    operator std::span<const uint8_t>() const { return {data_, size_}; }  // NOLINT
    // A buffer of its own with the same bytes (a mapping's pages are read).
    std::vector<uint8_t> copy() const { return {data_, data_ + size_}; }
    // The same, as a buffer of its own.
    ByteBuffer owned_copy() const { return ByteBuffer(FileBytes(data_, data_ + size_)); }

    friend bool operator==(const ByteBuffer& a, const ByteBuffer& b);
    friend bool operator==(const ByteBuffer& a, const std::vector<uint8_t>& b);

  private:
    FileBytes owned_;
    std::shared_ptr<const void> keeper_;
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// An open file read from its first byte, never further than its reader asks: what a file
// declares bounds what it costs, so a device such as /dev/zero, a pipe or a huge file costs no
// more than the tables its headers describe. A regular file is read no further than its size.
class FilePrefix {
  public:
    // Nothing when `path` cannot be opened.
    static std::optional<FilePrefix> open(const char* path);
    // For a file a tool wrote under one of the run's temporary names: only a regular file that
    // `path` names itself (not through a symbolic link) opens, and the open never blocks (on a
    // FIFO planted there, say).
    static std::optional<FilePrefix> open_tool_output(const char* path);
    FilePrefix(FilePrefix&& other) noexcept;
    FilePrefix& operator=(FilePrefix&& other) = delete;
    FilePrefix(const FilePrefix&) = delete;
    ~FilePrefix();

    // Reads on until the first `size` bytes are in or the file ends; false when a read fails
    // (a folder opens but cannot be read). Bytes that have arrived stay where they are only
    // until the next call.
    bool read_to(uint64_t size);
    std::span<const uint8_t> bytes() const { return bytes_; }
    // False when the file is a regular file shorter than `size`: what a header declares beyond
    // its end need not be read to be refused.
    bool may_hold(uint64_t size) const { return !regular_ || size <= size_; }
    FileBytes take() { return std::move(bytes_); }

    // A regular, non-empty file mapped read-only whole, before anything is read: its pages are
    // read in where they are touched or by read_in, so parts never used cost no memory and no
    // reading. Nothing for any other file or when the mapping fails.
    std::optional<ByteBuffer> map() const;
    // The open file, for as long as this lives.
    int descriptor() const { return fd_; }

  private:
    FilePrefix(int fd, bool regular, uint64_t size);
    static std::optional<FilePrefix> open_with(const char* path, int flags, bool regular_only);

    int fd_ = -1;
    bool regular_ = false;
    uint64_t size_ = 0;  // a regular file's size
    bool ended_ = false;
    bool pipe_sized_ = false;
    FileBytes bytes_;
};

// Reads in the pages of `part` (inside `buffer`) when the buffer is a mapping: large parts on
// several threads at once. Only speed depends on it.
void read_in(const ByteBuffer& buffer, std::span<const uint8_t> part);

}  // namespace plk
