#include "support/temporary_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/read_at.hpp"
#include "support/worker_threads.hpp"

namespace plk {

TemporaryFile::TemporaryFile(int fd) {
    struct stat read_side {};
    if (fd < 0 || ::fstat(fd, &read_side) != 0 || !S_ISREG(read_side.st_mode)) return;
    reader_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (read_side.st_nlink != 1) return;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (writer < 0) return;
    struct stat write_side {};
    if (::fstat(writer, &write_side) != 0 || write_side.st_dev != read_side.st_dev ||
        write_side.st_ino != read_side.st_ino) {
        ::close(writer);
        return;
    }
    writer_ = writer;
}

TemporaryFile::~TemporaryFile() {
    if (thread_.joinable()) thread_.join();
    if (writer_ >= 0) ::close(writer_);
    if (reader_ >= 0) ::close(reader_);
}

bool TemporaryFile::read_at(uint64_t offset, std::span<uint8_t> out) const noexcept {
    return reader_ >= 0 && plk::read_at(reader_, offset, out);
}

void TemporaryFile::give_back(uint64_t offset, uint64_t size) noexcept {
    if (writer_ < 0 || thread_.joinable()) return;
    const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    const uint64_t begin = (offset + page - 1) / page * page;
    const uint64_t end = (offset + size) / page * page;
    if (end <= begin) return;
    const int fd = writer_;
    auto work = [fd, begin, end]() noexcept {
        (void)::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(begin),
                          static_cast<off_t>(end - begin));
    };
    try {
        thread_ = start_worker(work);
    } catch (...) {
        // Without a thread the pages go with the file.
        return;
    }
    // No helper (a small file, one processor): cutting out its few pages here costs little.
    if (!thread_.joinable()) work();
}

}  // namespace plk
