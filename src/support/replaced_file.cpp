#include "support/replaced_file.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "support/cleanup_registry.hpp"
#include "support/failure.hpp"
#include "support/signals.hpp"

namespace plk {
namespace {

class ReplacedFile : public OutputKind {
  public:
    ReplacedFile(const std::string& path, const OutputTarget& target, PartialOutput kind)
        : path_(path), final_path_(target.final_path), replaces_file_(target.exists), kind_(kind) {}

    // Creates the new file and registers it: 0, or the errno of the failed creation. An
    // interrupt between creating the file and registering it would leave it behind: the
    // signals wait until the file is known to the cleanup.
    int create(bool partial) {
        sigset_t previous;
        ::pthread_sigmask(SIG_BLOCK, &caught_signals(), &previous);
        fd_ = create_beside(final_path_, temp_path_);
        const int error = fd_ < 0 ? errno : 0;
        if (fd_ >= 0) {
            positional_ = true;
            register_partial_output(temp_path_, true,
                                    partial && replaces_file_ ? path_ : std::string(), kind_);
        } else {
            temp_path_.clear();
        }
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return error;
    }

    // The new file goes, what stood at the path stays.
    ~ReplacedFile() override {
        if (fd_ >= 0) ::close(fd_);
        if (!temp_path_.empty()) {
            ::unlink(temp_path_.c_str());
            release_partial_output(kind_);
        }
    }

    bool finish() override {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) return false;
        // Renamed and forgotten by the cleanup in one step, as far as a signal can tell.
        sigset_t previous;
        ::pthread_sigmask(SIG_BLOCK, &caught_signals(), &previous);
        const bool renamed = ::rename(temp_path_.c_str(), final_path_.c_str()) == 0;
        if (renamed) {
            temp_path_.clear();
            release_partial_output(kind_);
        }
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return renamed;
    }

    void abandon() noexcept override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (temp_path_.empty()) return;
        ::unlink(temp_path_.c_str());
        temp_path_.clear();
        // A failed build leaves no module under the name, and writes through no link to do so.
        if (replaces_file_) ::unlink(path_.c_str());
        release_partial_output(kind_);
    }

  private:
    std::string path_;
    std::string final_path_;  // what the new file is renamed to (a link's target)
    std::string temp_path_;   // the new file beside it; empty once renamed or removed
    bool replaces_file_;      // a regular file stood at the path: a failure removes the name
    PartialOutput kind_;      // its place in the cleanup registry
};

}  // namespace

std::unique_ptr<OutputKind> open_replaced_file(const std::string& path, const OutputTarget& target,
                                               bool partial, PartialOutput kind) {
    const std::string& final_path = target.final_path;
    if (target.exists) {
        // An existing module that cannot be written gives the same message as it always has.
        int probe = ::open(final_path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (probe < 0) fail_cannot_write(path);
        ::close(probe);
    }
    auto file = std::make_unique<ReplacedFile>(path, target, kind);
    if (const int error = file->create(partial); error != 0) {
        // A folder that takes no new names, with a module in it that may be written: in place,
        // once the build's checks are over.
        if (target.exists && (error == EACCES || error == EPERM)) return nullptr;
        fail_cannot_write(path);
    }
    const int fd = file->fd();
    if (target.exists) {
        // The module keeps the mode (and, where allowed, the owner) of the one it replaces.
        (void)::fchmod(fd, target.existing.st_mode & 07777);
        // Only root may give the file another owner; the refusal is no failure.
        [[maybe_unused]] int owned = ::fchown(fd, target.existing.st_uid, target.existing.st_gid);
    }
    return file;
}

}  // namespace plk
