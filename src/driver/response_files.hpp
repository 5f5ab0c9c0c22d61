// Response files: an argument "@file" stands for the words of that file, as the GNU tools read
// them, so that command lines longer than the system allows (thousands of objects) can be given.
#pragma once

#include <string>
#include <vector>

namespace plk {

// Files within files deeper than this end the run (a file that names itself, for one).
inline constexpr int response_file_depth_limit = 32;
// More files read than this in one run end it too (files that name each other many times).
inline constexpr int response_file_count_limit = 10000;

// The words of a response file: blanks and line ends separate them; single or double quotes
// keep blanks inside a word (and may start or end in its middle: a"b c"d is one word "ab cd");
// a backslash takes the next character as it is, inside quotes too.
std::vector<std::string> split_response_words(const std::string& text);

// argv with every "@file" after the program name replaced by the words of that file, and every
// "@file" among those words replaced in turn; an "@name" whose file cannot be read (none of that
// name, a folder) stays as it is. Too deep or too many files end the run with status -1.
std::vector<std::string> expand_response_files(const std::vector<std::string>& argv);

}  // namespace plk
