#include "support/in_place_file.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "support/cleanup_registry.hpp"
#include "support/failure.hpp"
#include "support/signals.hpp"

namespace plk {
namespace {

class InPlaceFile : public OutputKind {
  public:
    InPlaceFile(const std::string& path, const std::string& final_path, bool partial,
                PartialOutput kind)
        : path_(path), final_path_(final_path), partial_(partial), kind_(kind) {}

    // Neither finished nor abandoned after its writing began: what it holds is no module.
    ~InPlaceFile() override { abandon(); }

    // Opens, locks, checks that there is room for `total_size` bytes (0: unknown) and cuts the
    // file to 0 bytes. No room: `fail_write`, the old file kept.
    bool begin_writing(uint64_t total_size) override {
        fd_ = ::open(final_path_.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) fail_cannot_write(path_);
        // Another writer in place finishes first; a signal meanwhile ends the run as anywhere
        // else.
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
        // The file's own blocks count: room for the new bytes beyond them is room enough once it
        // is cut. Without that room the old module stays whole.
        if (total_size > 0 &&
            ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(total_size)) != 0 &&
            (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
            ::close(fd_);
            fd_ = -1;
            fail_write(path_);
        }
        sigset_t previous;
        ::pthread_sigmask(SIG_BLOCK, &caught_signals(), &previous);
        writing_ = true;
        positional_ = true;
        if (partial_) register_partial_in_place(fd_, kind_);
        const bool cut = ::ftruncate(fd_, 0) == 0;
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return cut;
    }

    bool finish() override {
        // Closed (and so unlocked) and forgotten by the cleanup in one step.
        sigset_t previous;
        ::pthread_sigmask(SIG_BLOCK, &caught_signals(), &previous);
        const bool closed = ::close(fd_) == 0;
        fd_ = -1;
        if (closed) {
            writing_ = false;
            if (partial_) release_partial_output(kind_);
        }
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return closed;
    }

    void abandon() noexcept override {
        if (!writing_) return;
        // The file cannot be removed from its folder: emptied, it is no module at all.
        // Nothing more can be done when even that fails: the run reports its failure anyway.
        [[maybe_unused]] const int emptied =
            fd_ >= 0 ? ::ftruncate(fd_, 0) : ::truncate(final_path_.c_str(), 0);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        writing_ = false;
        if (partial_) release_partial_output(kind_);
    }

    bool empties_on_failure() const override { return writing_; }

  private:
    std::string path_;
    std::string final_path_;
    bool partial_;
    PartialOutput kind_;  // its place in the cleanup registry
    bool writing_ = false;  // from begin_writing on: a failure empties it
};

}  // namespace

std::unique_ptr<OutputKind> in_place_file(const std::string& path, const std::string& final_path,
                                          bool partial, PartialOutput kind) {
    return std::make_unique<InPlaceFile>(path, final_path, partial, kind);
}

}  // namespace plk
