// A word of outside origin (a file name, a command-line word) as messages and listings show it.
#pragma once

#include <string>
#include <string_view>

namespace plk {

// `bytes` for a terminal: control bytes (below 0x20, and 0x7F) as three-digit octal escapes
// (ESC is \033), everything else as it is.
std::string printable(std::string_view bytes);

}  // namespace plk
