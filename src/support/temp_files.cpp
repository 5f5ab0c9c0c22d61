/*
 * Keeps the record of what an ended run has to delete and deletes it along one of two paths. A
 * normal end goes through run_exit_cleanup, which also drops the partial path. An interrupted run
 * goes through remove_files_after_signal, which reads the same flags and strings but changes none
 * of them. New files are opened by create_temporary and filled by write_fully.
 */
#include "support/temp_files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
std::string partial_path;
std::string replaced_path;

const char* const own_temporary_names[] = {tmp_init_object_name, tmp_fini_object_name,
                                           tmp_c_source_name, tmp_object_name};
// Runs parallel to own_temporary_names: slot i is 1 while name i must go if the run is
// interrupted. plk_tmp.s is not in that list, so its removal depends on `armed` alone.
volatile sig_atomic_t own_temporary_noted[std::size(own_temporary_names)] = {};

// Names are matched by their text, not their address; one outside the list changes nothing.
void set_own_temporary(const char* name, sig_atomic_t noted) {
    for (size_t i = 0; i < std::size(own_temporary_names); ++i)
        if (std::strcmp(name, own_temporary_names[i]) == 0) own_temporary_noted[i] = noted;
}

}  // namespace

void clear_temporary_name(const char* name) {
    // unlink never follows a link; on a folder it fails and the folder stays.
    ::unlink(name);
}

// O_EXCL makes the open fail when something still stands at the name, such as a folder that unlink
// could not remove.
int create_temporary(const char* name) {
    clear_temporary_name(name);
    return ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

// One write may take fewer bytes than asked: when 4 of 10 are taken, the next round offers the
// other 6. A result of 0 counts as a failure, so the loop cannot spin without progress.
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

void register_partial_output(const std::string& path, bool regular_file,
                             const std::string& replaced) {
    // The flag goes down before the strings change and up after them, and the fences keep the
    // compiler from moving those writes across it. A signal in between finds no partial path
    // rather than a half-assigned one.
    partial_registered = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    partial_path = path;
    partial_regular = regular_file;
    replaced_path = replaced;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    partial_registered = 1;
}

void release_partial_output() {
    partial_registered = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    partial_path.clear();
    replaced_path.clear();
}

void remove_partial_output() {
    // A device such as /dev/null is never removed: only a regular file the run created or cut.
    if (partial_registered && partial_regular) {
        std::remove(partial_path.c_str());
        if (!replaced_path.empty()) ::unlink(replaced_path.c_str());
    }
    // Released only after the removal, so a signal arriving midway still finds the paths;
    // unlinking a name that is already gone merely fails.
    release_partial_output();
}

void run_exit_cleanup() {
    remove_partial_output();
    remove_temp_files();
}

void note_own_temporary(const char* name) {
    set_own_temporary(name, 1);
}

void forget_own_temporary(const char* name) {
    set_own_temporary(name, 0);
}

// Uses unlink, which POSIX lists as async-signal-safe, and leaves the strings alone, since
// clearing them is not.
void remove_files_after_signal() {
    if (partial_registered && partial_regular) {
        ::unlink(partial_path.c_str());
        if (!replaced_path.empty()) ::unlink(replaced_path.c_str());
    }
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
    for (volatile sig_atomic_t& noted : own_temporary_noted) noted = 0;
}

}  // namespace plk
