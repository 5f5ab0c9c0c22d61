#include "support/file_bytes.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "support/large_buffers.hpp"
#include "support/worker_threads.hpp"

namespace plk {
namespace {

#ifdef MADV_POPULATE_READ
// Above this size the pages of a mapping are read in by several threads at once: each page
// costs its own page-table work, which the threads share out.
constexpr size_t shared_populate_size = size_t{16} << 20;
constexpr unsigned populate_workers = 4;

// Reads the pages of [at, at + size) in. Only speed depends on it: a page left out is read in
// when it is first touched.
void populate(const uint8_t* at, size_t size) {
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const unsigned shares = size < shared_populate_size ? 1 : worker_count(populate_workers);
    run_in_shares(
        size, shares,
        [&](unsigned, uint64_t begin, uint64_t end) noexcept {
            if (end > begin)
                (void)::madvise(const_cast<uint8_t*>(at) + begin, end - begin, MADV_POPULATE_READ);
        },
        page);
}
#else
// Headers older than Linux 5.14 do not name the advice: the system is only asked to read the
// pages ahead, and they are mapped when first touched.
void populate(const uint8_t* at, size_t size) {
    (void)::madvise(const_cast<uint8_t*>(at), size, MADV_WILLNEED);
}
#endif

}  // namespace

FileBytes::FileBytes(const uint8_t* first, const uint8_t* last) {
    const auto count = static_cast<size_t>(last - first);
    reserve(count);
    if (count > 0) std::memcpy(data_, first, count);
    size_ = count;
}

FileBytes::FileBytes(FileBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

FileBytes& FileBytes::operator=(const FileBytes& other) {
    if (this != &other) *this = FileBytes(other);
    return *this;
}

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
    if (this != &other) {
        std::free(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

FileBytes::~FileBytes() {
    std::free(data_);
}

void FileBytes::reserve(size_t count) {
    if (count <= capacity_) return;
    // realloc moves the pages of a large block instead of copying them.
    auto* grown = static_cast<uint8_t*>(std::realloc(data_, count));
    if (grown == nullptr) throw std::bad_alloc();
    advise_large_pages_around(grown, count);
    data_ = grown;
    capacity_ = count;
}

bool operator==(const FileBytes& a, const std::vector<uint8_t>& b) {
    return a.size() == b.size() && std::equal(b.begin(), b.end(), a.begin());
}

ByteBuffer::ByteBuffer(FileBytes bytes)
    : owned_(std::move(bytes)), data_(owned_.data()), size_(owned_.size()) {}

ByteBuffer::ByteBuffer(const std::vector<uint8_t>& bytes)
    : ByteBuffer(FileBytes(bytes.data(), bytes.data() + bytes.size())) {}

ByteBuffer::ByteBuffer(const ByteBuffer& other)
    : owned_(other.owned_), keeper_(other.keeper_), data_(other.data_), size_(other.size_) {
    if (!keeper_) data_ = owned_.data();
}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : owned_(std::move(other.owned_)),
      keeper_(std::move(other.keeper_)),
      data_(other.data_),
      size_(other.size_) {
    // A moved vector keeps its storage, so data_ stays valid for both kinds.
    other.owned_.clear();
    other.data_ = nullptr;
    other.size_ = 0;
}

ByteBuffer& ByteBuffer::operator=(const ByteBuffer& other) {
    if (this != &other) *this = ByteBuffer(other);
    return *this;
}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
        owned_ = std::move(other.owned_);
        keeper_ = std::move(other.keeper_);
        data_ = other.data_;
        size_ = other.size_;
        other.owned_.clear();
        other.data_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

ByteBuffer ByteBuffer::shared(const uint8_t* data, size_t size,
                              std::shared_ptr<const void> keeper) {
    ByteBuffer buffer;
    buffer.keeper_ = std::move(keeper);
    buffer.data_ = data;
    buffer.size_ = size;
    return buffer;
}

bool operator==(const ByteBuffer& a, const ByteBuffer& b) {
    return a.size_ == b.size_ && std::equal(a.data_, a.data_ + a.size_, b.data_);
}

bool operator==(const ByteBuffer& a, const std::vector<uint8_t>& b) {
    return a.size_ == b.size() && std::equal(b.begin(), b.end(), a.data_);
}

std::optional<FilePrefix> FilePrefix::open(const char* path) {
    return open_with(path, O_RDONLY | O_CLOEXEC, false);
}

std::optional<FilePrefix> FilePrefix::open_tool_output(const char* path) {
    return open_with(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, true);
}

std::optional<FilePrefix> FilePrefix::open_with(const char* path, int flags, bool regular_only) {
    int fd = ::open(path, flags);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || (regular_only && !S_ISREG(st.st_mode))) {
        ::close(fd);
        return std::nullopt;
    }
    // A regular file that says it is empty may still have bytes to give (some system files do).
    const bool regular = S_ISREG(st.st_mode) && st.st_size > 0;
    return FilePrefix(fd, regular, regular ? static_cast<uint64_t>(st.st_size) : 0);
}

FilePrefix::FilePrefix(int fd, bool regular, uint64_t size)
    : fd_(fd), regular_(regular), size_(size) {}

FilePrefix::FilePrefix(FilePrefix&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      regular_(other.regular_),
      size_(other.size_),
      ended_(other.ended_),
      pipe_sized_(other.pipe_sized_),
      bytes_(std::move(other.bytes_)) {}

FilePrefix::~FilePrefix() {
    if (fd_ >= 0) ::close(fd_);
}

bool FilePrefix::read_to(uint64_t size) {
    if (regular_) size = std::min(size, size_);
    if (size > SIZE_MAX) size = SIZE_MAX;
    const auto wanted = static_cast<size_t>(size);
    if (ended_ || bytes_.size() >= wanted) return true;
    // A regular file's length is known: one buffer of what is asked, read into where it lies.
    if (regular_) {
        size_t used = bytes_.size();
        bytes_.reserve(wanted);
        while (!ended_ && used < wanted) {
            ssize_t got = ::read(fd_, bytes_.data() + used, wanted - used);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                bytes_.resize_within(used);
                return false;
            }
            used += static_cast<size_t>(got);
            if (got == 0) ended_ = true;
        }
        bytes_.resize_within(used);
        return true;
    }
    // Anything else grows with what arrives, so a pipe that ends early costs what it gave; the
    // buffer doubles (never past what was asked), and each read lands where its bytes stay.
    constexpr size_t first_piece = size_t{1} << 16;
    // A pipe hands over what its buffer holds at a time: a larger one, where the system allows,
    // takes fewer reads and fewer switches to its writer.
    constexpr int pipe_size = 1 << 20;
    if (!pipe_sized_) {
        pipe_sized_ = true;
        (void)::fcntl(fd_, F_SETPIPE_SZ, pipe_size);
    }
    while (!ended_ && bytes_.size() < wanted) {
        const size_t used = bytes_.size();
        if (used == bytes_.capacity())
            bytes_.reserve(std::min(std::max(first_piece, 2 * used), wanted));
        const size_t room = std::min(bytes_.capacity(), wanted) - used;
        ssize_t got = ::read(fd_, bytes_.data() + used, room);
        bytes_.resize_within(used + static_cast<size_t>(std::max<ssize_t>(got, 0)));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) ended_ = true;
    }
    return true;
}

std::optional<ByteBuffer> FilePrefix::map() const {
    if (!regular_ || size_ > SIZE_MAX) return std::nullopt;
    const auto size = static_cast<size_t>(size_);
    void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (at == MAP_FAILED) return std::nullopt;
    std::shared_ptr<const void> keeper(
        at, [size](const void* p) { ::munmap(const_cast<void*>(p), size); });
    return ByteBuffer::shared(static_cast<const uint8_t*>(at), size, std::move(keeper));
}

void read_in(const ByteBuffer& buffer, std::span<const uint8_t> part) {
    if (!buffer.mapped() || part.empty()) return;
    // The pages are read in before the bytes are used: no fault per page later.
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<uintptr_t>(part.data()) & ~(page - 1);
    const auto end = reinterpret_cast<uintptr_t>(part.data()) + part.size();
    const auto* at = reinterpret_cast<const uint8_t*>(begin);
    populate(at, end - begin);
}

}  // namespace plk
