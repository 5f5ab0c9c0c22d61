/*
 * Punches a hole over a spent range of a file on a worker thread, through a write descriptor that
 * the constructor opens; if that open or a check fails, start does nothing.
 */
#include "support/page_return.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/worker_threads.hpp"

namespace plk {

PageReturn::PageReturn(int fd) {
    struct stat read_side {};
    if (fd < 0 || ::fstat(fd, &read_side) != 0 || !S_ISREG(read_side.st_mode) ||
        read_side.st_nlink != 1)
        return;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (writer < 0) return;
    struct stat write_side {};
    if (::fstat(writer, &write_side) != 0 || write_side.st_dev != read_side.st_dev ||
        write_side.st_ino != read_side.st_ino) {
        ::close(writer);
        return;
    }
    fd_ = writer;
}

PageReturn::~PageReturn() {
    // The worker holds only the descriptor's number, so it must end before the close, or a reused
    // number could name another file.
    finish();
    if (fd_ >= 0) ::close(fd_);
}

void PageReturn::start(uint64_t offset, uint64_t size) noexcept {
    // Assigning over a thread that is still joinable would terminate the program.
    if (fd_ < 0 || thread_.joinable()) return;
    const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    // With 4096-byte pages, offset 5000 and size 10000 give 8192 to 12288: one whole page.
    const uint64_t begin = (offset + page - 1) / page * page;
    const uint64_t end = (offset + size) / page * page;
    if (end <= begin) return;
    const int fd = fd_;
    try {
        thread_ = start_worker([fd, begin, end]() noexcept {
            (void)::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                              static_cast<off_t>(begin), static_cast<off_t>(end - begin));
        });
    } catch (...) {
        // Without a thread the pages go with the file.
    }
}

void PageReturn::finish() noexcept {
    if (thread_.joinable()) thread_.join();
}

}  // namespace plk
