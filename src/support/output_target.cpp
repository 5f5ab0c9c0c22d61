#include "support/output_target.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace plk {
namespace {

constexpr int link_hops = 40;           // as the system's own limit for one path
constexpr size_t temp_name_room = 200;  // of the final name kept in the temporary's name

std::string name_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string real_folder(const std::string& folder) {
    char* resolved = ::realpath(folder.empty() ? "." : folder.c_str(), nullptr);
    if (resolved == nullptr) return "";
    std::string result = resolved;
    std::free(resolved);
    return result;
}

// /proc/self/fd/N and its kind name an open file, not a place: a path found there is no folder
// to write beside.
bool inside_proc(const std::string& folder) {
    std::string real = real_folder(folder);
    return real == "/proc" || real.rfind("/proc/", 0) == 0;
}

std::string random_letters(size_t count) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::vector<unsigned char> bytes(count);
    if (::getrandom(bytes.data(), count, GRND_NONBLOCK) != static_cast<ssize_t>(count)) {
        // Unlikely; the name is made with O_EXCL anyway, so any spread of names will do.
        unsigned seed =
            static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(std::time(nullptr));
        for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(rand_r(&seed));
    }
    std::string text;
    for (unsigned char byte : bytes) text += letters[byte % (sizeof letters - 1)];
    return text;
}

}  // namespace

std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string resolved_place(const std::string& path) {
    std::string folder = real_folder(folder_of(path));
    if (folder.empty() || name_of(path).empty()) return "";
    return (folder == "/" ? "" : folder) + "/" + name_of(path);
}

OutputTarget find_output_target(const std::string& path) {
    OutputTarget target;
    target.final_path = path;
    // An empty name has no folder to write beside: its open fails as it always has.
    if (path.empty()) {
        target.direct = true;
        return target;
    }
    for (int hop = 0; hop <= link_hops; ++hop) {
        struct stat info {};
        // Nothing there (or no way to look): the file is made beside the name, or the attempt
        // reports why it cannot be.
        if (::lstat(target.final_path.c_str(), &info) != 0) return target;
        if (!S_ISLNK(info.st_mode)) {
            if (S_ISREG(info.st_mode)) {
                target.exists = true;
                target.existing = info;
            } else {
                target.direct = true;
            }
            return target;
        }
        const std::string folder = folder_of(target.final_path);
        if (inside_proc(folder)) break;
        std::vector<char> link(PATH_MAX + 1);
        ssize_t size = ::readlink(target.final_path.c_str(), link.data(), link.size());
        if (size <= 0 || static_cast<size_t>(size) >= link.size()) break;
        std::string next(link.data(), static_cast<size_t>(size));
        target.final_path = next[0] == '/' ? next : folder + next;
    }
    // A loop of links, or a link that cannot be read: the open reports it as for any path.
    target.final_path = path;
    target.direct = true;
    return target;
}

int create_beside(const std::string& final_path, std::string& temp_path) {
    const std::string front =
        folder_of(final_path) + "." + name_of(final_path).substr(0, temp_name_room) + ".";
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp_path = front + random_letters(6);
        int fd =
            ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

}  // namespace plk
