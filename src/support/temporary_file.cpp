#include "support/temporary_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "support/read_at.hpp"
#include "support/worker_threads.hpp"

namespace plk {

namespace {

// The file open at `fd` opened again for writing through the descriptor itself (so it is that
// file, whatever its name names by now); -1 when it is not a regular file with one name or cannot
// be opened.
int open_for_writing(int fd) noexcept {
    struct stat read_side {};
    if (::fstat(fd, &read_side) != 0 || !S_ISREG(read_side.st_mode) || read_side.st_nlink != 1)
        return -1;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const int writer = ::open(path, O_WRONLY | O_CLOEXEC);
    if (writer < 0) return -1;
    struct stat write_side {};
    if (::fstat(writer, &write_side) != 0 || write_side.st_dev != read_side.st_dev ||
        write_side.st_ino != read_side.st_ino) {
        ::close(writer);
        return -1;
    }
    return writer;
}

}  // namespace

TemporaryFile::TemporaryFile(int fd) {
    struct stat read_side {};
    if (fd < 0 || ::fstat(fd, &read_side) != 0 || !S_ISREG(read_side.st_mode)) return;
    reader_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

TemporaryFile::~TemporaryFile() {
    if (thread_.joinable()) thread_.join();
    if (reader_ >= 0) ::close(reader_);
}

bool TemporaryFile::read_at(uint64_t offset, std::span<uint8_t> out) const noexcept {
    return reader_ >= 0 && plk::read_at(reader_, offset, out);
}

void TemporaryFile::give_back(uint64_t offset, uint64_t size) noexcept {
    if (reader_ < 0 || thread_.joinable()) return;
    const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    const uint64_t begin = (offset + page - 1) / page * page;
    const uint64_t end = (offset + size) / page * page;
    if (end <= begin) return;
    const int fd = reader_;
    auto work = [fd, begin, end]() noexcept {
        const int writer = open_for_writing(fd);
        if (writer < 0) return;
        (void)::fallocate(writer, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                          static_cast<off_t>(begin), static_cast<off_t>(end - begin));
        ::close(writer);
    };
    // Without a helper (a small build, a single processor) the pages go with the file at the
    // run's end, which costs no more than cutting them out here would; so they do when no thread
    // can be had.
    try {
        thread_ = start_worker(work);
    } catch (...) {
    }
}

}  // namespace plk
