// A temporary file of the run's own (one it removes at its end), kept open beside its mapping:
// read at offsets without the mapping's page tables, and its pages given back to the system while
// the run goes on. Removing a large file costs the end of the run as long as freeing its cached
// pages takes; a range the run has no more use for is cut out of the file (made a hole) beside
// the rest of the run instead.
#pragma once

#include <cstdint>
#include <span>

#include "support/worker_threads.hpp"

namespace plk {

class TemporaryFile {
  public:
    // For the file open at `fd`, which this keeps open for reading (a descriptor of its own).
    explicit TemporaryFile(int fd);
    // Waits for the pages being given back.
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // Bytes [offset, offset + out.size()) of the file into `out`; false when they cannot all be
    // read (the caller then takes them from elsewhere). Safe on several threads at once.
    bool read_at(uint64_t offset, std::span<uint8_t> out) const noexcept;

    // Starts giving back, on a helper beside the run, the whole pages within [offset, offset +
    // size) of the file; a page that holds any byte outside the range keeps its bytes. The file
    // is opened again for writing through the descriptor itself (so it is that file, whatever its
    // name names by now), and only when it is a regular file with one name: a file that has
    // another name as well is somebody's, not only the run's. Once only; it never fails (without
    // a helper, or on a file system that cannot cut holes, the pages stay with the file).
    void give_back(uint64_t offset, uint64_t size) noexcept;

  private:
    int reader_ = -1;
    WorkerThread thread_;
};

}  // namespace plk
