#include "support/output_file.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "support/cleanup_registry.hpp"
#include "support/failure.hpp"
#include "support/process_end.hpp"
#include "support/worker_threads.hpp"

namespace plk {
namespace {

// Pieces below this size are copied into the buffer and gathered; larger ones go out from their
// own bytes.
constexpr size_t copied_piece = 64 << 10;
// A flush writes at most this many pieces a call, and what is gathered goes out once it is this
// large (a background write's pieces of the same file wait for one call at most).
constexpr size_t most_pieces = IOV_MAX < 1024 ? IOV_MAX : 1024;
constexpr uint64_t flushed_bytes = 4 << 20;

// Pieces of a background write: the file's lock is held for one write call, so the caller's own
// writes to the same file wait for a piece at most, not for the whole.
constexpr size_t background_piece = 4 << 20;

// 0, or the errno of the first failed write.
int write_all_at(int fd, const uint8_t* data, size_t size, uint64_t offset) noexcept {
    while (size > 0) {
        size_t piece = size < background_piece ? size : background_piece;
        ssize_t done = ::pwrite(fd, data, piece, static_cast<off_t>(offset));
        if (done < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (done == 0) return EIO;
        data += done;
        size -= static_cast<size_t>(done);
        offset += static_cast<uint64_t>(done);
    }
    return 0;
}

// Threads that fill and write the pieces of a background write made by its caller, and the size
// of those pieces (small enough to be written while they are still in the cache).
constexpr unsigned background_fillers = 2;
constexpr size_t filled_piece = OutputFile::fill_piece;

// Fills bytes [begin, end) of a background write piece by piece and writes them at `offset` +
// their place: 0, or the errno of the first failed write (ENOMEM: no piece).
int fill_and_write(int fd, uint64_t offset, uint64_t begin, uint64_t end,
                   const OutputFile::PieceSource& fill) noexcept {
    if (begin >= end) return 0;
    std::vector<uint8_t> piece;
    try {
        piece.resize(static_cast<size_t>(std::min<uint64_t>(end - begin, filled_piece)));
    } catch (...) {
        return ENOMEM;
    }
    for (uint64_t at = begin; at < end; at += piece.size()) {
        std::span<uint8_t> part =
            std::span(piece).first(static_cast<size_t>(std::min<uint64_t>(piece.size(), end - at)));
        fill(at, part);
        if (int error = write_all_at(fd, part.data(), part.size(), offset + at); error != 0)
            return error;
    }
    return 0;
}

}  // namespace

OutputFile::OutputFile(const std::string& path, bool partial, PartialOutput kind)
    : path_(path), kind_(open_output_kind(path, partial, kind)) {}

void OutputFile::begin_writing(uint64_t total_size) {
    if (begun_) return;
    begun_ = true;
    if (total_size != 0 && total_size < buffer_size) buffer_capacity_ = total_size;
    if (!kind_->begin_writing(total_size)) fail_write();
}

OutputFile::~OutputFile() {
    join_background_write();
    // The kind decides what stays of a file neither closed nor abandoned.
    kind_.reset();
}

void OutputFile::reserve(uint64_t total_size, uint64_t from) {
    if (!kind_->positional() || fd() < 0 || total_size <= from) return;
    (void)::fallocate(fd(), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                      static_cast<off_t>(total_size - from));
}

void OutputFile::start_background_write(uint64_t offset, std::span<const uint8_t> bytes,
                                        Written written) {
    finish_background_write();
    const int fd = this->fd();
    int* error = &background_error_;
    auto work = [fd, bytes, offset, error, written = std::move(written)]() noexcept {
        *error = write_all_at(fd, bytes.data(), bytes.size(), offset);
        if (*error == 0 && written) written();
    };
    // The cleanup always runs on the main thread. A thread that cannot be started leaves the
    // write to this one.
    background_ = start_worker(work);
    if (!background_.joinable()) work();
}

void OutputFile::start_background_write(uint64_t offset, uint64_t size, PieceSource fill,
                                        Written written) {
    finish_background_write();
    const int fd = this->fd();
    int* error = &background_error_;
    auto work = [fd, offset, size, fill = std::move(fill), error,
                 written = std::move(written)]() noexcept {
        // Contiguous parts of whole pieces (the last one may be short), each filled and written
        // by a thread of its own: the file takes one write at a time, and while one thread
        // writes, the other fills its next piece.
        const unsigned parts = size > filled_piece ? worker_count(background_fillers) : 1;
        std::array<int, background_fillers> errors{};
        run_in_shares(
            size, parts,
            [&](unsigned c, uint64_t begin, uint64_t end) noexcept {
                errors[c] = fill_and_write(fd, offset, begin, end, fill);
            },
            filled_piece);
        for (int e : errors) {
            if (e != 0) {
                *error = e;
                return;
            }
        }
        if (written) written();
    };
    background_ = start_worker(work);
    if (!background_.joinable()) work();
}

void OutputFile::join_background_write() noexcept {
    if (background_.joinable()) background_.join();
}

void OutputFile::finish_background_write() {
    join_background_write();
    if (background_error_ != 0) fail_write();
}

void OutputFile::seek(uint64_t offset) {
    begin_writing();
    flush();
    if (::lseek(fd(), static_cast<off_t>(offset), SEEK_SET) < 0) fail_write();
}

void OutputFile::gather(std::span<const uint8_t> bytes) {
    pending_bytes_ += bytes.size();
    auto* data = const_cast<uint8_t*>(bytes.data());
    if (!pending_.empty() &&
        static_cast<uint8_t*>(pending_.back().iov_base) + pending_.back().iov_len == data)
        pending_.back().iov_len += bytes.size();
    else
        pending_.push_back({data, bytes.size()});
    if (pending_.size() >= most_pieces || pending_bytes_ >= flushed_bytes) flush();
}

void OutputFile::write(std::span<const uint8_t> bytes) {
    begin_writing();
    if (bytes.empty()) return;
    if (bytes.size() >= copied_piece) {
        gather(bytes);
        flush();
        return;
    }
    const std::span<uint8_t> copy = room(bytes.size());
    std::copy(bytes.begin(), bytes.end(), copy.begin());
    gather(copy);
}

std::span<uint8_t> OutputFile::room(size_t size) {
    if (buffered_ + size > buffer_capacity_) flush();
    if (size > buffer_capacity_) {
        // The total said was too small.
        buffer_.reset();
        buffer_capacity_ = buffer_size;
    }
    if (!buffer_) {
        pending_.reserve(most_pieces);
        buffer_ = std::make_unique_for_overwrite<uint8_t[]>(buffer_capacity_);
    }
    const std::span<uint8_t> part(buffer_.get() + buffered_, size);
    buffered_ += size;
    return part;
}

void OutputFile::write_filled(uint64_t size, const PieceSource& fill) {
    begin_writing();
    for (uint64_t at = 0; at < size; at += fill_piece) {
        const std::span<uint8_t> piece =
            room(static_cast<size_t>(std::min<uint64_t>(fill_piece, size - at)));
        fill(at, piece);
        gather(piece);
        flush();
    }
}

void OutputFile::write(const std::string& text) {
    write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void OutputFile::write_zeros(uint64_t count) {
    begin_writing();
    static const uint8_t zeros[1 << 16] = {};
    for (; count > 0; count -= std::min<uint64_t>(count, sizeof zeros))
        gather(
            std::span(zeros).first(static_cast<size_t>(std::min<uint64_t>(count, sizeof zeros))));
}

void OutputFile::flush() {
    struct iovec* next = pending_.data();
    struct iovec* const end = next + pending_.size();
    while (next != end) {
        const int count = static_cast<int>(std::min<ptrdiff_t>(end - next, most_pieces));
        ssize_t done = ::writev(fd(), next, count);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) fail_write();
        // Past the pieces written whole, into the one written in part.
        for (auto left = static_cast<size_t>(done); left > 0;) {
            const size_t part = std::min(left, next->iov_len);
            next->iov_base = static_cast<uint8_t*>(next->iov_base) + part;
            next->iov_len -= part;
            left -= part;
            if (next->iov_len == 0) ++next;
        }
    }
    pending_.clear();
    pending_bytes_ = 0;
    buffered_ = 0;
}

void OutputFile::close() {
    begin_writing();
    flush();
    finish_background_write();
    if (!kind_->finish()) fail_write();
    leave_to_exit(std::move(buffer_), std::move(pending_));
}

void OutputFile::abandon() {
    join_background_write();
    begun_ = true;
    kind_->abandon();
}

void OutputFile::fail_write() {
    const bool emptied = kind_->empties_on_failure();
    abandon();
    if (emptied) fail_write_in_place(path_);
    plk::fail_write(path_);
}

}  // namespace plk
