#include "coff/file_bytes.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "driver/large_buffers.hpp"
#include "driver/worker_threads.hpp"

namespace plk {
namespace {

constexpr size_t read_chunk = 1 << 16;  // first buffer size for a file of unknown size

// Reads to the end of data; a regular file is read to its known size in as few calls as possible.
std::optional<std::vector<uint8_t>> read_all(int fd, bool regular, size_t known_size) {
    // A regular file that says it is empty may still have bytes to give (some system files do).
    regular = regular && known_size > 0;
    std::vector<uint8_t> bytes;
    reserve_large(bytes, regular ? known_size : read_chunk);
    bytes.resize(regular ? known_size : read_chunk);
    size_t used = 0;
    for (;;) {
        if (used == bytes.size()) {
            if (regular) break;
            bytes.resize(bytes.size() * 2);
        }
        ssize_t got = ::read(fd, bytes.data() + used, bytes.size() - used);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        used += static_cast<size_t>(got);
    }
    bytes.resize(used);
    return bytes;
}

#ifdef MADV_POPULATE_READ
// Above this size the pages of a mapping are read in by several threads at once: each page
// costs its own page-table work, which the threads share out.
constexpr size_t shared_populate_size = size_t{16} << 20;
constexpr unsigned populate_workers = 4;

// Reads the pages of [at, at + size) in. Only speed depends on it: a page left out is read in
// when it is first touched.
void populate(const uint8_t* at, size_t size) {
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const unsigned shares = worker_count(populate_workers);
    run_shares(shares, [&](unsigned c) noexcept {
        size_t begin = size / shares * c / page * page;
        size_t end = c + 1 == shares ? size : size / shares * (c + 1) / page * page;
        if (end > begin)
            (void)::madvise(const_cast<uint8_t*>(at) + begin, end - begin, MADV_POPULATE_READ);
    });
}
#else
// Headers older than Linux 5.14 do not name the advice: MAP_POPULATE reads every mapping in, on
// one thread.
constexpr size_t shared_populate_size = SIZE_MAX;
void populate(const uint8_t*, size_t) {}
#endif

std::optional<ByteBuffer> map_file(int fd, size_t size) {
    // The pages are read in before the bytes are used: no zero fill, no fault per page later.
    const bool shared_populate = size >= shared_populate_size;
    void* at =
        ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | (shared_populate ? 0 : MAP_POPULATE), fd, 0);
    if (at == MAP_FAILED) return std::nullopt;
    if (shared_populate) populate(static_cast<const uint8_t*>(at), size);
    std::shared_ptr<const void> keeper(
        at, [size](const void* p) { ::munmap(const_cast<void*>(p), size); });
    return ByteBuffer::shared(static_cast<const uint8_t*>(at), size, std::move(keeper));
}

}  // namespace

ByteBuffer::ByteBuffer(std::vector<uint8_t> bytes)
    : owned_(std::move(bytes)), data_(owned_.data()), size_(owned_.size()) {}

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

void ByteBuffer::make_own() {
    if (!keeper_) return;
    owned_.assign(data_, data_ + size_);
    keeper_.reset();
    data_ = owned_.data();
}

uint8_t* ByteBuffer::data() {
    make_own();
    return owned_.data();
}

void ByteBuffer::resize(size_t size) {
    make_own();
    owned_.resize(size);
    data_ = owned_.data();
    size_ = owned_.size();
}

bool operator==(const ByteBuffer& a, const ByteBuffer& b) {
    return a.size_ == b.size_ && std::equal(a.data_, a.data_ + a.size_, b.data_);
}

bool operator==(const ByteBuffer& a, const std::vector<uint8_t>& b) {
    return a.size_ == b.size() && std::equal(b.begin(), b.end(), a.data_);
}

namespace {

std::optional<ByteBuffer> read_open_file_bytes(int fd, bool regular_only) {
    struct stat st {};
    std::optional<ByteBuffer> result;
    if (::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || !regular_only)) {
        bool regular = S_ISREG(st.st_mode);
        auto size = static_cast<size_t>(st.st_size);
        if (regular && size > 0) result = map_file(fd, size);
        if (!result) {
            std::optional<std::vector<uint8_t>> bytes = read_all(fd, regular, size);
            if (bytes) result.emplace(std::move(*bytes));
        }
    }
    ::close(fd);
    return result;
}

}  // namespace

std::optional<ByteBuffer> read_file_bytes(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return read_open_file_bytes(fd, false);
}

std::optional<ByteBuffer> read_tool_output_bytes(const char* path) {
    // Not through a link, and an open that cannot block: a FIFO opens at once and is refused.
    int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return read_open_file_bytes(fd, true);
}

std::optional<std::vector<uint8_t>> read_file_copy(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::vector<uint8_t>> bytes;
    if (::fstat(fd, &st) == 0)
        bytes = read_all(fd, S_ISREG(st.st_mode), static_cast<size_t>(st.st_size));
    ::close(fd);
    return bytes;
}

}  // namespace plk
