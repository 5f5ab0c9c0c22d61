// Whole files in and out, for the tests, the benchmark and the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plk::test {

// Writes the bytes to `path`, replacing what was there; false on any failure.
bool write_file(const std::string& path, const void* data, size_t size);
bool write_file(const std::string& path, const std::vector<uint8_t>& bytes);

// The whole file, or nothing when it cannot be read.
std::optional<std::vector<uint8_t>> read_whole_file(const std::string& path);

// The whole file; empty when it cannot be read.
std::vector<uint8_t> read_file(const std::string& path);

}  // namespace plk::test
