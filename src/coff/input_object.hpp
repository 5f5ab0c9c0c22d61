// Input objects named on the linker command, read for the frame check.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "coff/coff_records.hpp"
#include "support/file_bytes.hpp"

namespace plk {

struct InputObject {
    std::string path;
    FileBytes bytes;
    std::optional<FileHeader> file_header;  // nothing when the file is shorter than a header
};

// Reads the file as far as its headers, tables and sections reach. One that cannot be opened ends
// the run with status_file and a message that it cannot be opened for reading.
InputObject open_input_object(const std::string& path);

// The same without a message: nothing when it cannot be opened or read.
std::optional<InputObject> read_input_object(const std::string& path);

// The first `count` bytes at section `section_number`'s s_scnptr, or nothing ("unavailable")
// when its header cannot be read whole or the bytes do not lie inside the file.
std::optional<std::vector<uint8_t>> read_section_start(const InputObject& object,
                                                       int16_t section_number, size_t count);

}  // namespace plk
