#include "support/staged_file.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "support/cleanup_registry.hpp"
#include "support/failure.hpp"
#include "support/output_target.hpp"
#include "support/run_tool.hpp"
#include "support/signals.hpp"

namespace plk {
namespace {

constexpr size_t folder_name_room = 200;  // of the result's name kept in the folder's name

std::string name_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Copies the whole of `from` into `to`; false when a read or a write fails.
bool copy_bytes(int from, int to) {
    for (;;) {
        ssize_t done = ::copy_file_range(from, nullptr, to, nullptr, size_t{1} << 30, 0);
        if (done == 0) return true;
        if (done > 0) continue;
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            return false;
        break;
    }
    std::vector<char> buffer(1 << 16);
    for (;;) {
        ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        if (!write_fully(to, buffer.data(), static_cast<size_t>(got))) return false;
    }
}

}  // namespace

StagedFile::StagedFile(const std::string& path) : path_(path) {
    const OutputTarget target = find_output_target(path);
    final_path_ = target.final_path;
    if (target.direct) {
        tool_path_ = operand_path(path);
        return;
    }
    std::string pattern =
        folder_of(final_path_) + "." + name_of(final_path_).substr(0, folder_name_room) + ".XXXXXX";
    // Made and known to the cleanup in one step, as far as a signal can tell.
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &caught_signals(), &previous);
    const bool made = ::mkdtemp(pattern.data()) != nullptr;
    if (made) register_staging_folder(pattern);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!made) fail_cannot_write(path_);
    folder_ = pattern;
    tool_path_ = folder_ + "/" + name_of(final_path_);
    if (!target.exists) return;

    int from = ::open(final_path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (from < 0) {
        discard();
        fail_cannot_write(path_);
    }
    int to = ::open(tool_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool copied = to >= 0 && copy_bytes(from, to);
    if (to >= 0) {
        // The library keeps the mode (and, where allowed, the owner) of the one it replaces.
        (void)::fchmod(to, target.existing.st_mode & 07777);
        [[maybe_unused]] const int owned =
            ::fchown(to, target.existing.st_uid, target.existing.st_gid);
        copied = ::close(to) == 0 && copied;
    }
    ::close(from);
    if (!copied) {
        discard();
        fail_write(path_);
    }
}

StagedFile::~StagedFile() {
    discard();
}

void StagedFile::commit() {
    if (folder_.empty()) return;
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &caught_signals(), &previous);
    const bool renamed = ::rename(tool_path_.c_str(), final_path_.c_str()) == 0;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    discard();
    if (!renamed) fail_write(path_);
}

void StagedFile::discard() {
    if (folder_.empty()) return;
    remove_folder_and_files(folder_.c_str());
    release_staging_folder();
    folder_.clear();
}

}  // namespace plk
