// Where a result file goes: beside its final name and renamed into place, or written directly.
#pragma once

#include <sys/stat.h>

#include <string>

namespace plk {

struct OutputTarget {
    // The file the path leads to: a symbolic link's target (relative to the link's folder), so
    // that a link stays a link and the file it names is replaced.
    std::string final_path;
    // A device, a FIFO, a folder, or an open file named through /proc (/dev/stdout): written
    // (or refused by the open) in place, never replaced.
    bool direct = false;
    // A regular file stands at final_path; `existing` holds its mode and owner.
    bool exists = false;
    struct stat existing {};
};

OutputTarget find_output_target(const std::string& path);

// Creates a new file "<folder>/.<name>.<6 letters>" beside `final_path` with O_CREAT | O_EXCL |
// O_NOFOLLOW and mode 0666 less the umask. The file descriptor, or -1 with errno set; its name
// goes to `temp_path`.
int create_beside(const std::string& final_path, std::string& temp_path);

// The folder part of `path` including its last '/', or "" for a name in the current folder.
std::string folder_of(const std::string& path);

// Where `path` puts a file, with its folder resolved ("/real/folder/name"), whether or not the
// file exists; "" when the folder cannot be resolved or the path names no file ("dir/").
std::string resolved_place(const std::string& path);

}  // namespace plk
