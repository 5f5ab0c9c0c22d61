// Shared pieces of the fuzz targets: a scratch file for readers that take a path, and a quiet
// way to run code that ends the run with a message.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/failure.hpp"
#include "testlib/files.hpp"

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
    if (!test::write_file(path, data, size)) __builtin_trap();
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
