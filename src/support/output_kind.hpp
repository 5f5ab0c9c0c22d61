// The kinds of file a result is written to, behind one interface: a file replaced by a new one
// written beside it (replaced_file), an existing file written in place (in_place_file), and a
// device or FIFO written directly (direct_output). OutputFile writes through the kind's
// descriptor and keeps the buffering and the background write for all of them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/cleanup_registry.hpp"

namespace plk {

class OutputKind {
  public:
    // Neither finished nor abandoned: each kind says what stays.
    virtual ~OutputKind() = default;

    // Every check that can fail is over (see OutputFile::begin_writing); false when the file
    // could not be made ready, and the caller fails the write. Nothing for most kinds.
    virtual bool begin_writing(uint64_t total_size) {
        (void)total_size;
        return true;
    }
    // Closes the file and puts it in place; false on a failure (the caller then abandons it).
    virtual bool finish() = 0;
    // Closes without checking and undoes what the kind would leave of a failed run.
    virtual void abandon() noexcept = 0;
    // Whether a failed write leaves the file emptied (`fail_write_in_place`'s message).
    virtual bool empties_on_failure() const { return false; }

    int fd() const { return fd_; }
    // Whether the file takes writes at any offset: a regular file open now.
    bool positional() const { return positional_; }

  protected:
    int fd_ = -1;
    bool positional_ = false;
};

// The kind for `path` (see OutputFile's constructor); `partial` registers the file as a partial
// output until it is finished, in the registry's place `kind`. A file that cannot be opened or
// made: `fail_cannot_write`.
std::unique_ptr<OutputKind> open_output_kind(const std::string& path, bool partial,
                                             PartialOutput kind = PartialOutput::module);

}  // namespace plk
