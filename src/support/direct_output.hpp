// A device, a FIFO or /dev/stdout: opened and written directly, never replaced; its open can be
// interrupted.
#pragma once

#include <memory>
#include <string>

#include "support/output_kind.hpp"

namespace plk {

// Opens `path` for writing; one that cannot be opened: `fail_cannot_write`.
std::unique_ptr<OutputKind> open_direct_output(const std::string& path);

}  // namespace plk
