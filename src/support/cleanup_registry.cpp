#include "support/cleanup_registry.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace plk {
namespace {

// Everything below may be read by the signal handler at any moment: flags are sig_atomic_t, and
// the partial path is only changed while its flag says it is not there.
volatile sig_atomic_t armed = 0;
volatile sig_atomic_t partial_registered = 0;
bool partial_regular = false;
int partial_fd = -1;  // a module written in place: cut, not removed
std::string partial_path;
std::string replaced_path;
volatile sig_atomic_t staging_registered = 0;
std::string staging_path;

const char* const own_temporary_names[] = {tmp_init_object_name, tmp_fini_object_name,
                                           tmp_c_source_name, tmp_object_name, tmp_tool_words_name};
volatile sig_atomic_t own_temporary_noted[std::size(own_temporary_names)] = {};

void set_own_temporary(const char* name, sig_atomic_t noted) {
    for (size_t i = 0; i < std::size(own_temporary_names); ++i)
        if (std::strcmp(name, own_temporary_names[i]) == 0) own_temporary_noted[i] = noted;
}

}  // namespace

void clear_temporary_name(const char* name) {
    // unlink never follows a link; on a folder it fails and the folder stays.
    ::unlink(name);
}

int create_temporary(const char* name) {
    clear_temporary_name(name);
    return ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

bool write_fully(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        ssize_t done = ::write(fd, bytes, size);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        bytes += done;
        size -= static_cast<size_t>(done);
    }
    return true;
}

void arm_cleanup() {
    armed = 1;
}

bool cleanup_armed() {
    return armed != 0;
}

void remove_temp_files() {
    if (!armed) return;
    std::remove(tmp_object_name);
    std::remove(tmp_assembly_name);
}

namespace {

// Changes what a signal handler may read: the handler sees the registration off while the
// values change, and the new values once it is on again.
template <typename Change>
void change_registered(volatile sig_atomic_t& registered, const Change& change, bool on) {
    registered = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    change();
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (on) registered = 1;
}

}  // namespace

void register_partial_output(const std::string& path, bool regular_file,
                             const std::string& replaced) {
    change_registered(
        partial_registered,
        [&] {
            partial_path = path;
            partial_regular = regular_file;
            partial_fd = -1;
            replaced_path = replaced;
        },
        true);
}

void register_partial_in_place(int fd) {
    change_registered(
        partial_registered,
        [&] {
            partial_path.clear();
            replaced_path.clear();
            partial_regular = false;
            partial_fd = fd;
        },
        true);
}

void release_partial_output() {
    change_registered(
        partial_registered,
        [] {
            partial_path.clear();
            replaced_path.clear();
            partial_fd = -1;
        },
        false);
}

namespace {

// Async-signal-safe: unlink, ftruncate.
void remove_registered_partial() {
    if (!partial_registered) return;
    if (partial_fd >= 0) {
        while (::ftruncate(partial_fd, 0) != 0 && errno == EINTR) {
        }
    } else if (partial_regular) {
        // A device such as /dev/null is never removed: only a regular file the run created.
        ::unlink(partial_path.c_str());
        if (!replaced_path.empty()) ::unlink(replaced_path.c_str());
    }
}

}  // namespace

void remove_partial_output() {
    remove_registered_partial();
    release_partial_output();
}

void register_staging_folder(const std::string& path) {
    change_registered(
        staging_registered, [&] { staging_path = path; }, true);
}

void release_staging_folder() {
    change_registered(
        staging_registered, [] { staging_path.clear(); }, false);
}

void remove_folder_and_files(const char* path) {
    // System calls only (no opendir, which allocates): the folder is read in raw entries.
    int folder = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder >= 0) {
        alignas(8) char entries[4096];
        for (;;) {
            long got = ::syscall(SYS_getdents64, folder, entries, sizeof entries);
            if (got <= 0) break;
            bool removed = false;
            for (long at = 0; at < got;) {
                struct Entry {
                    uint64_t inode;
                    int64_t offset;
                    unsigned short length;
                    unsigned char type;
                    char name[1];
                };
                const auto* entry = reinterpret_cast<const Entry*>(entries + at);
                const char* name = entries + at + offsetof(Entry, name);
                if (!(name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))))
                    removed = ::unlinkat(folder, name, 0) == 0 || removed;
                at += entry->length;
            }
            // Entries removed while being read: read from the start again.
            if (removed) ::lseek(folder, 0, SEEK_SET);
        }
        ::close(folder);
    }
    ::rmdir(path);
}

void run_exit_cleanup() {
    remove_partial_output();
    if (staging_registered) remove_folder_and_files(staging_path.c_str());
    release_staging_folder();
    remove_temp_files();
}

void note_own_temporary(const char* name) {
    set_own_temporary(name, 1);
}

void forget_own_temporary(const char* name) {
    set_own_temporary(name, 0);
}

void remove_files_after_signal() {
    remove_registered_partial();
    if (staging_registered) remove_folder_and_files(staging_path.c_str());
    if (armed) {
        ::unlink(tmp_object_name);
        ::unlink(tmp_assembly_name);
    }
    for (size_t i = 0; i < std::size(own_temporary_names); ++i)
        if (own_temporary_noted[i]) ::unlink(own_temporary_names[i]);
}

void reset_cleanup_state() {
    armed = 0;
    release_partial_output();
    release_staging_folder();
    for (volatile sig_atomic_t& noted : own_temporary_noted) noted = 0;
}

}  // namespace plk
