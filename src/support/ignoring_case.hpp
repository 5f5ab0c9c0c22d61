// ASCII letters compared without regard to case: file name extensions, the linker output's name.
#pragma once

#include <string_view>

namespace plk {

inline char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

inline bool ends_with_ignoring_case(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() &&
           equals_ignoring_case(text.substr(text.size() - tail.size()), tail);
}

}  // namespace plk
