#include "support/direct_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/failure.hpp"

namespace plk {
namespace {

class DirectOutput : public OutputKind {
  public:
    explicit DirectOutput(const std::string& path) {
        // No signals held back: an open that blocks (a FIFO without a reader) ends on a signal.
        fd_ = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) fail_cannot_write(path);
        struct stat info {};
        positional_ = ::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode);
    }

    ~DirectOutput() override { abandon(); }

    bool finish() override {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

    void abandon() noexcept override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
};

}  // namespace

std::unique_ptr<OutputKind> open_direct_output(const std::string& path) {
    return std::make_unique<DirectOutput>(path);
}

}  // namespace plk
