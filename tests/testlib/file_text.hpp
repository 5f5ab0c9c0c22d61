// Whole files as text, and write_file for tests that check the result by reading the file back.
// Apart from files.hpp, which the COFF builder brings along: tests keep helpers of these names
// of their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plk::test {

// The whole file; empty when it cannot be read.
std::string read_text(const std::string& path);

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace plk::test
