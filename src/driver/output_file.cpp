/*
 * Small pieces collect in a buffer and reach the descriptor in the order they were given; a piece
 * of the buffer's full size bypasses it. A failed write or close goes through fail_write, which
 * abandons the file before the run is ended. Callers finish with close, as the destructor neither
 * flushes nor reports.
 */
#include "driver/output_file.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "driver/failure.hpp"
#include "driver/signals.hpp"
#include "driver/temp_files.hpp"

namespace plk {
namespace {

constexpr size_t buffer_limit = 1 << 20;  // small pieces are gathered into writes of this size

bool write_all(int fd, const uint8_t* data, size_t size) {
    // A write may take fewer bytes than asked, so the rest is offered again from where it stopped.
    while (size > 0) {
        ssize_t done = ::write(fd, data, size);
        if (done < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += done;
        size -= static_cast<size_t>(done);
    }
    return true;
}

}  // namespace

OutputFile::OutputFile(const std::string& program_name, const std::string& path, bool partial)
    : program_name_(program_name), path_(path), partial_(partial) {
    // An interrupt between creating the file and registering it would leave an empty module
    // behind: the signals wait until the file is known to the cleanup.
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &caught_signals(), &previous);
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
        struct stat info;
        // When fstat fails the file counts as not regular, so it is neither reserved nor removed.
        regular_ = ::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode);
        if (partial_) register_partial_output(path_, regular_);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // Reported only after the old signal mask is back, so the failure path does not run with
    // signals blocked.
    if (fd_ < 0)
        fail(status_file,
             diagnostic(program_name_, "cannot open file `" + path_ + "' for writing\n"));
    buffer_.reserve(buffer_limit);
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
}

void OutputFile::reserve(uint64_t total_size) {
    if (!regular_ || fd_ < 0 || total_size == 0) return;
    (void)::fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(total_size));
}

void OutputFile::write(std::span<const uint8_t> bytes) {
    if (bytes.size() >= buffer_limit) {
        // What is already buffered must go out first, or the large piece would land before it.
        flush();
        if (!write_all(fd_, bytes.data(), bytes.size())) fail_write();
        return;
    }
    // With 1000000 bytes buffered, 100000 more would pass 1048576, so the buffer is emptied first
    // and stays within its reserved room.
    if (buffer_.size() + bytes.size() > buffer_limit) flush();
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void OutputFile::write(const std::string& text) {
    write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void OutputFile::write_zeros(size_t count) {
    static const uint8_t zeros[4096] = {};
    while (count > 0) {
        size_t piece = count < sizeof zeros ? count : sizeof zeros;
        write(std::span<const uint8_t>(zeros, piece));
        count -= piece;
    }
}

void OutputFile::flush() {
    if (buffer_.empty()) return;
    if (!write_all(fd_, buffer_.data(), buffer_.size())) fail_write();
    buffer_.clear();
}

void OutputFile::close() {
    flush();
    int fd = fd_;
    // Cleared before the result is known: fail_write calls abandon, which would otherwise close
    // the same descriptor number twice.
    fd_ = -1;
    if (::close(fd) != 0) fail_write();
    // Released last, so that until the close has succeeded the cleanup can still remove the file.
    if (partial_) release_partial_output();
}

void OutputFile::abandon() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (regular_) std::remove(path_.c_str());
    if (partial_) release_partial_output();
}

void OutputFile::fail_write() {
    abandon();
    fail(status_file, diagnostic(program_name_, "cannot write file `" + path_ + "'\n"));
}

}  // namespace plk
