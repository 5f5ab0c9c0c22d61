#include "driver/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace plk {

void lock_current_folder() {
    // Kept open to the end: closing it, or the end of the process, releases the lock. Tools do
    // not inherit it, so one that outlives the run cannot hold the folder.
    static int folder = -1;
    if (folder >= 0) return;
    folder = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return;
    while (::flock(folder, LOCK_EX) != 0) {
        if (errno != EINTR) return;  // cannot lock here: go on as an unlocked run
    }
}

}  // namespace plk
