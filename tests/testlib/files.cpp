/*
 * Reads and writes whole files through stdio. The readers all go through read_whole_file, the only
 * one that tells an unreadable file from an empty one.
 */
#include "testlib/files.hpp"

#include <cstdio>

#include "testlib/file_text.hpp"

namespace plk::test {

bool write_file(const std::string& path, const void* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    // An empty vector may have a null data pointer, so nothing is passed to fwrite for it.
    bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    // fclose comes first so that it runs even after a failed write; it can itself fail while
    // flushing.
    return std::fclose(f) == 0 && ok;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    return write_file(path, bytes.data(), bytes.size());
}

std::optional<std::vector<uint8_t>> read_whole_file(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::nullopt;
    // Read to the end whatever size the file gives: pipes and some system files give none.
    std::vector<uint8_t> bytes(size_t{1} << 16);
    if (std::fseek(f, 0, SEEK_END) == 0) {
        long size = std::ftell(f);
        // The spare byte makes the first read fall short when the size was right, ending the loop
        // without doubling the buffer.
        if (size > 0) bytes.resize(static_cast<size_t>(size) + 1);
        std::rewind(f);
    }
    size_t used = 0;
    for (;;) {
        used += std::fread(bytes.data() + used, 1, bytes.size() - used, f);
        if (used < bytes.size()) break;
        bytes.resize(bytes.size() * 2);
    }
    // A short read means either end of file or an error, and only this tells them apart.
    bool ok = !std::ferror(f);
    std::fclose(f);
    if (!ok) return std::nullopt;
    bytes.resize(used);
    return bytes;
}

std::vector<uint8_t> read_file(const std::string& path) {
    return read_whole_file(path).value_or(std::vector<uint8_t>{});
}

std::string read_text(const std::string& path) {
    std::vector<uint8_t> bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    (void)write_file(path, bytes);
}

}  // namespace plk::test
