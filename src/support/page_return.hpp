// The pages of a temporary file given back to the system while the run goes on. The run removes
// the file at its end anyway, and removing a large one costs that end as long as freeing its
// cached pages takes; a range the run has no more use for is cut out of the file (made a hole)
// beside the rest of the run instead.
#pragma once

#include <cstdint>
#include <thread>

namespace plk {

class PageReturn {
  public:
    // For the file open at `fd`, opened again for writing through the descriptor itself (so it is
    // that file, whatever its name names by now). Gives nothing back unless it is a regular file
    // with one name: a file that has another name is somebody's, not only the run's.
    explicit PageReturn(int fd);
    // Waits for the pages being given back.
    ~PageReturn();
    PageReturn(const PageReturn&) = delete;
    PageReturn& operator=(const PageReturn&) = delete;

    // Starts giving back, on a thread of its own, the whole pages within [offset, offset + size)
    // of the file; a page that holds any byte outside the range keeps its bytes. Once only; it
    // never fails (a file system that cannot cut holes keeps the pages).
    void start(uint64_t offset, uint64_t size) noexcept;
    // Waits for it.
    void finish() noexcept;

  private:
    int fd_ = -1;
    std::thread thread_;
};

}  // namespace plk
