// Shared pieces of the fuzz targets: a scratch file for readers that take a path, and a quiet
// way to run code that ends the run with a message.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "driver/failure.hpp"

namespace plk::fuzz {

inline std::string& scratch_file() {
    static std::string path;
    return path;
}

inline void remove_scratch_file() {
    ::unlink(scratch_file().c_str());
}

// A file of this process's own under /dev/shm (or /tmp), rewritten with each input and removed
// when the fuzzer exits.
inline const std::string& scratch_path(const char* suffix) {
    if (scratch_file().empty()) {
        const char* dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        scratch_file() = std::string(dir) + "/plk-fuzz-" + std::to_string(::getpid()) + suffix;
        std::atexit(remove_scratch_file);
    }
    return scratch_file();
}

inline void write_scratch(const std::string& path, const uint8_t* data, size_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) __builtin_trap();
    while (size > 0) {
        ssize_t done = ::write(fd, data, size);
        if (done <= 0) __builtin_trap();
        data += done;
        size -= static_cast<size_t>(done);
    }
    ::close(fd);
}

// A failure of the tool is an answer, not a finding: only crashes and sanitizer reports count.
template <typename Body>
void run_quietly(Body&& body) {
    try {
        body();
    } catch (const RunExit&) {
    }
}

}  // namespace plk::fuzz
