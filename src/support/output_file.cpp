#include "support/output_file.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include "support/failure.hpp"
#include "support/output_target.hpp"
#include "support/signals.hpp"
#include "support/temp_files.hpp"
#include "support/worker_threads.hpp"

namespace plk {
namespace {

constexpr size_t buffer_limit = 1 << 20;  // small pieces are gathered into writes of this size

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
    : path_(path), partial_(partial), kind_(kind) {
    OutputTarget target = find_output_target(path);
    if (target.direct)
        open_in_place(path);
    else
        open_beside(target);
}

void OutputFile::open_beside(const OutputTarget& target) {
    final_path_ = target.final_path;
    if (target.exists) {
        // An existing module that cannot be written gives the same message as it always has.
        int probe = ::open(final_path_.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (probe < 0) fail_open();
        ::close(probe);
    }
    // An interrupt between creating the file and registering it would leave it behind: the
    // signals wait until the file is known to the cleanup.
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &caught_signals(), &previous);
    fd_ = create_beside(final_path_, temp_path_);
    const int error = errno;
    if (fd_ >= 0) {
        regular_ = true;
        replaces_file_ = target.exists;
        register_partial_output(temp_path_, true,
                                partial_ && replaces_file_ ? path_ : std::string(), kind_);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (fd_ < 0) {
        temp_path_.clear();
        // A folder that takes no new names, with a module in it that may be written: in place,
        // once the build's checks are over.
        if (target.exists && (error == EACCES || error == EPERM)) {
            deferred_ = true;
            return;
        }
        fail_open();
    }
    if (target.exists) {
        // The module keeps the mode (and, where allowed, the owner) of the one it replaces.
        (void)::fchmod(fd_, target.existing.st_mode & 07777);
        // Only root may give the file another owner; the refusal is no failure.
        [[maybe_unused]] int owned = ::fchown(fd_, target.existing.st_uid, target.existing.st_gid);
    }
}

void OutputFile::open_in_place(const std::string& path) {
    // No signals held back: an open that blocks (a FIFO without a reader) ends on a signal.
    fd_ = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) fail_open();
    struct stat info {};
    regular_ = ::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode);
}

void OutputFile::begin_writing(uint64_t total_size) {
    if (!deferred_) return;
    deferred_ = false;
    fd_ = ::open(final_path_.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) fail_open();
    // Another writer in place finishes first; a signal meanwhile ends the run as anywhere else.
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
    // The file's own blocks count: room for the new bytes beyond them is room enough once it
    // is cut. Without that room the old module stays whole.
    if (total_size > 0 &&
        ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(total_size)) != 0 &&
        (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
        ::close(fd_);
        fd_ = -1;
        plk::fail_write(path_);
    }
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &caught_signals(), &previous);
    in_place_ = true;
    regular_ = true;
    if (partial_) register_partial_in_place(fd_, kind_);
    const bool cut = ::ftruncate(fd_, 0) == 0;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!cut) fail_write();
}

void OutputFile::fail_open() {
    fail_cannot_write(path_);
}

OutputFile::~OutputFile() {
    join_background_write();
    // Neither closed nor abandoned after its writing began: what it holds is no module.
    if (in_place_) {
        abandon();
        return;
    }
    if (fd_ >= 0) ::close(fd_);
    // Neither closed nor abandoned: the new file goes, what stood at the path stays.
    if (!temp_path_.empty()) {
        ::unlink(temp_path_.c_str());
        release_partial_output(kind_);
    }
}

void OutputFile::reserve(uint64_t total_size, uint64_t from) {
    if (!regular_ || fd_ < 0 || total_size <= from) return;
    (void)::fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                      static_cast<off_t>(total_size - from));
}

void OutputFile::start_background_write(uint64_t offset, std::span<const uint8_t> bytes,
                                        Written written) {
    finish_background_write();
    const int fd = fd_;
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
    const int fd = fd_;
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
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) fail_write();
}

void OutputFile::write(std::span<const uint8_t> bytes) {
    begin_writing();
    if (bytes.size() >= buffer_limit) {
        flush();
        if (!write_fully(fd_, bytes.data(), bytes.size())) fail_write();
        return;
    }
    if (buffer_.size() + bytes.size() > buffer_limit) flush();
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void OutputFile::write(const std::string& text) {
    write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void OutputFile::write_zeros(uint64_t count) {
    begin_writing();
    static const uint8_t zeros[1 << 16] = {};
    if (count < buffer_limit) {
        while (count > 0) {
            size_t piece = count < sizeof zeros ? static_cast<size_t>(count) : sizeof zeros;
            write(std::span<const uint8_t>(zeros, piece));
            count -= piece;
        }
        return;
    }
    flush();
    // Up to 4 MB a call, every piece the same block.
    constexpr int pieces = 64;
    struct iovec vector[pieces];
    for (struct iovec& piece : vector) piece = {const_cast<uint8_t*>(zeros), sizeof zeros};
    while (count > 0) {
        uint64_t left = count;
        int used = 0;
        for (; used < pieces && left > 0; ++used) {
            vector[used].iov_len = left < sizeof zeros ? static_cast<size_t>(left) : sizeof zeros;
            left -= vector[used].iov_len;
        }
        ssize_t done = ::writev(fd_, vector, used);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) fail_write();
        count -= static_cast<uint64_t>(done);
        for (struct iovec& piece : vector) piece.iov_len = sizeof zeros;
    }
}

void OutputFile::flush() {
    if (buffer_.empty()) return;
    if (!write_fully(fd_, buffer_.data(), buffer_.size())) fail_write();
    buffer_.clear();
}

void OutputFile::close() {
    begin_writing();
    flush();
    finish_background_write();
    if (in_place_) {
        // Closed (and so unlocked) and forgotten by the cleanup in one step.
        sigset_t previous;
        ::pthread_sigmask(SIG_BLOCK, &caught_signals(), &previous);
        const bool closed = ::close(fd_) == 0;
        fd_ = -1;
        if (closed) {
            in_place_ = false;
            if (partial_) release_partial_output(kind_);
        }
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (!closed) fail_write();
        return;
    }
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail_write();
    if (!temp_path_.empty()) {
        // Renamed and forgotten by the cleanup in one step, as far as a signal can tell.
        sigset_t previous;
        ::pthread_sigmask(SIG_BLOCK, &caught_signals(), &previous);
        const bool renamed = ::rename(temp_path_.c_str(), final_path_.c_str()) == 0;
        if (renamed) {
            temp_path_.clear();
            release_partial_output(kind_);
        }
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (!renamed) fail_write();
    }
}

void OutputFile::abandon() {
    join_background_write();
    if (in_place_) {
        // The file cannot be removed from its folder: emptied, it is no module at all.
        // Nothing more can be done when even that fails: the run reports its failure anyway.
        [[maybe_unused]] const int emptied =
            fd_ >= 0 ? ::ftruncate(fd_, 0) : ::truncate(final_path_.c_str(), 0);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        in_place_ = false;
        if (partial_) release_partial_output(kind_);
        return;
    }
    deferred_ = false;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_path_.empty()) {
        ::unlink(temp_path_.c_str());
        temp_path_.clear();
        // A failed build leaves no module under the name, and writes through no link to do so.
        if (replaces_file_) ::unlink(path_.c_str());
        release_partial_output(kind_);
    }
}

void OutputFile::fail_write() {
    const bool in_place = in_place_;
    abandon();
    if (in_place) fail_write_in_place(path_);
    plk::fail_write(path_);
}

}  // namespace plk
