// A result that a tool rewrites (the import library the archiver updates): the tool works on a
// copy in a folder of the run's own beside the result, and the copy replaces the result only
// once the tool has succeeded. A failed or interrupted run leaves the result as it was and
// nothing of the tool's beside it.
#pragma once

#include <string>

namespace plk {

class StagedFile {
  public:
    // For the result at `path` (a symbolic link stands for the file it leads to). A regular file
    // there is copied, with its mode and (where allowed) its owner, into a new folder
    // "<folder>/.<name>.<6 letters>" beside it; the folder is registered with the cleanup. A
    // device, a FIFO or another path that is no place to write beside is given to the tool as
    // it stands. A folder or copy that cannot be made: `fail_cannot_write`, or for a failed copy
    // `fail_write`.
    explicit StagedFile(const std::string& path);
    // Neither committed nor discarded: discarded.
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // The path the tool is given; it never starts with '-'.
    const std::string& tool_path() const { return tool_path_; }

    // Renames the copy over the result and removes the folder. A failed rename: as discard,
    // then `fail_write`.
    void commit();
    // Removes the folder and all that the tool left in it.
    void discard();

  private:
    std::string path_;
    std::string final_path_;
    std::string folder_;  // empty: the tool works on the result itself
    std::string tool_path_;
};

}  // namespace plk
