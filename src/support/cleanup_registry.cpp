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
struct Partial {
    volatile sig_atomic_t registered = 0;
    bool regular = false;
    int fd = -1;  // a result written in place: cut, not removed
    std::string path;
    std::string replaced;
};
Partial partials[partial_output_kinds];

Partial& partial(PartialOutput kind) {
    return partials[static_cast<size_t>(kind)];
}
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

// What the registry knows of one kind of result, changed as a signal handler may see it.
void set_partial(PartialOutput kind, bool on, const std::string& path, bool regular_file, int fd,
                 const std::string& replaced) {
    Partial& entry = partial(kind);
    change_registered(
        entry.registered,
        [&] {
            entry.path = path;
            entry.regular = regular_file;
            entry.fd = fd;
            entry.replaced = replaced;
        },
        on);
}

}  // namespace

void register_partial_output(const std::string& path, bool regular_file,
                             const std::string& replaced, PartialOutput kind) {
    set_partial(kind, true, path, regular_file, -1, replaced);
}

void register_partial_in_place(int fd, PartialOutput kind) {
    set_partial(kind, true, std::string(), false, fd, std::string());
}

void release_partial_output(PartialOutput kind) {
    set_partial(kind, false, std::string(), false, -1, std::string());
}

namespace {

// Async-signal-safe: unlink, ftruncate.
void remove_registered_partials() {
    for (const Partial& entry : partials) {
        if (!entry.registered) continue;
        if (entry.fd >= 0) {
            while (::ftruncate(entry.fd, 0) != 0 && errno == EINTR) {
            }
        } else if (entry.regular) {
            // A device such as /dev/null is never removed: only a regular file the run created.
            ::unlink(entry.path.c_str());
            if (!entry.replaced.empty()) ::unlink(entry.replaced.c_str());
        }
    }
}

void release_partial_outputs() {
    for (size_t kind = 0; kind < partial_output_kinds; ++kind)
        release_partial_output(static_cast<PartialOutput>(kind));
}

}  // namespace

void remove_partial_output() {
    remove_registered_partials();
    release_partial_outputs();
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
    remove_registered_partials();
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
    release_partial_outputs();
    release_staging_folder();
    for (volatile sig_atomic_t& noted : own_temporary_noted) noted = 0;
}

}  // namespace plk
