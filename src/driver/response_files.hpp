// Response files: an argument "@file" stands for the words of that file, as the GNU tools read
// them, so that command lines longer than the system allows (thousands of objects) can be given.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace plk {

// Files within files deeper than this end the run (a file that names itself, for one).
inline constexpr int response_file_depth_limit = 32;
// More files read than this in one run end it too (files that name each other many times).
inline constexpr int response_file_count_limit = 10000;
// More bytes than this in all files read end it as well (an endless file such as /dev/zero).
inline constexpr size_t response_file_byte_limit = size_t{64} << 20;
// And more words than this from them (each word costs far more memory than its bytes).
inline constexpr size_t response_file_word_limit = size_t{4} << 20;

// The words of a response file: blanks and line ends separate them; single or double quotes
// keep blanks inside a word (and may start or end in its middle: a"b c"d is one word "ab cd");
// a backslash takes the next character as it is, inside quotes too.
std::vector<std::string> split_response_words(const std::string& text);

// argv with every "@file" after the program name replaced by the words of that file, and every
// "@file" among those words replaced in turn; an "@name" whose file cannot be read (none of that
// name, a folder) stays as it is. Too deep, too many files, bytes or words end the run with
// status_usage, before any file is written.
// Each file read is added to `files_read` (when given), in the order read.
std::vector<std::string> expand_response_files(const std::vector<std::string>& argv,
                                               std::vector<std::string>* files_read = nullptr);

}  // namespace plk
