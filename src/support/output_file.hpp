// A file written from its first byte to its last in large writes; a failed write is reported.
// What kind of file it is (replaced, written in place, a device or FIFO) is the business of its
// OutputKind (support/output_kind.hpp); the buffering and the background write are shared here.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "support/cleanup_registry.hpp"
#include "support/output_kind.hpp"
#include "support/worker_threads.hpp"

namespace plk {

class OutputFile {
  public:
    // The module for `path`. A regular file (or a path not there yet; a symbolic link stands for
    // the file it leads to) is written as a new file beside it and renamed over it by `close`:
    // until then nothing at `path`, nor another name of its file, changes. A device, a FIFO or
    // /dev/stdout is opened and written directly; its open can be interrupted. An existing file
    // that cannot be written, or a new file that cannot be made: `fail_cannot_write`. With
    // `partial` the file is registered as a partial output until `close`: an interrupted or failed
    // run removes it, and the name `path` when a file stood there. An existing file in a folder
    // that takes no new names is written in place, but only from `begin_writing` (or the first
    // write) on: until then it is not opened for writing, so a run that fails before leaves it as
    // it was. From then on it is locked (flock) until `close` or `abandon`, so writers in place
    // take turns, and a failure or an interrupt cuts it to 0 bytes: no module that is part old and
    // part new remains.
    // `kind` names its place in the cleanup registry, so that two results can be written at once.
    OutputFile(const std::string& path, bool partial, PartialOutput kind = PartialOutput::module);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Small pieces are gathered (copied into one buffer of a fixed size) and go out together in
    // one writev; a large piece goes out at once from its own bytes, with what is gathered before
    // it. The bytes are no longer read once the call returns.
    void write(std::span<const uint8_t> bytes);
    void write(const std::string& text);
    // `count` zero bytes, gigabytes as well: every piece of them is the same small block of
    // zeros, nothing is copied.
    void write_zeros(uint64_t count);

    // Every check that can fail is over: a file written in place is opened now, locked, checked
    // to have room for `total_size` bytes (0: unknown) and cut to 0 bytes. No room: `fail_write`,
    // the old file kept. Nothing for any other file, or a second time.
    void begin_writing(uint64_t total_size = 0);

    // Reserves the disk blocks of a regular file of `total_size` bytes before it is written, so
    // that the writes need not allocate them one by one. The size stays that of the bytes
    // written, so a wrong total never leaves trailing bytes; a failure is ignored (the writes
    // report their own). With `from`, only the blocks from there on.
    void reserve(uint64_t total_size, uint64_t from = 0);

    // Whether the file takes writes at any offset (a regular file open now; not a device or a
    // pipe, nor a file to be written in place, which is not open before its checks are over).
    bool positional() const { return kind_->positional(); }

    // Writes `bytes` at `offset` of a positional file on a thread of its own while the caller
    // goes on; the bytes must stay as they are until the write is finished. One at a time. The
    // thread only notes a failure: finish_background_write, close and abandon wait for it, and
    // the first two report a failure as write does.
    // `written`, when there is one, is called on that thread once every byte has been written
    // without a failure (the bytes are no longer read then); it must not throw.
    using Written = std::function<void()>;
    void start_background_write(uint64_t offset, std::span<const uint8_t> bytes,
                                Written written = {});
    // The same for `size` bytes that `fill` makes piece by piece in the background: fill(at,
    // piece) puts bytes [at, at + piece.size()) of them into `piece`, each piece the bytes from a
    // multiple of `fill_piece` to the next (the last one may be short). It must not throw, and
    // it may be called on more than one thread at once (for different pieces).
    static constexpr size_t fill_piece = 1 << 20;
    using PieceSource = std::function<void(uint64_t at, std::span<uint8_t> piece)>;
    void start_background_write(uint64_t offset, uint64_t size, PieceSource fill,
                                Written written = {});
    void finish_background_write();
    // The same as a write of those `size` bytes, made here: each piece filled in the file's own
    // buffer and written from there.
    void write_filled(uint64_t size, const PieceSource& fill);
    // Waits for the background write without judging it.
    void join_background_write() noexcept;

    // Goes on writing at `offset` of a positional file (what is gathered goes out first).
    void seek(uint64_t offset);

    // Flushes, closes and renames the new file into place. Failure (here or in an earlier
    // write): as abandon, then `fail_write` (`fail_write_in_place` for a file written in place).
    void close();

    // Closes without checking and removes the new file, and the name `path` when a regular file
    // stood there; a file written in place is cut to 0 bytes once its writing has begun (and
    // stays as it was before).
    void abandon();

    const std::string& path() const { return path_; }

  private:
    // Adds `bytes` to what the next flush writes, flushing when the list is full.
    void gather(std::span<const uint8_t> bytes);
    // `size` bytes of the buffer to put a piece in (at most its size), flushing when it is full.
    std::span<uint8_t> room(size_t size);
    void flush();
    [[noreturn]] void fail_write();
    int fd() const { return kind_->fd(); }

    std::string path_;
    std::unique_ptr<OutputKind> kind_;
    bool begun_ = false;  // begin_writing has been called (or the file abandoned)
    // Copies of small pieces and filled pieces, allocated once when first used: as large as the
    // total that begin_writing was told when that is smaller than a filled piece.
    static constexpr size_t buffer_size = fill_piece;
    std::unique_ptr<uint8_t[]> buffer_;
    size_t buffer_capacity_ = buffer_size;
    size_t buffered_ = 0;                // bytes of buffer_ in use
    std::vector<struct iovec> pending_;  // what the next flush writes, in order
    uint64_t pending_bytes_ = 0;
    WorkerThread background_;
    int background_error_ = 0;  // written by the background thread only, read after the join
};

// Joins a file's background write when it goes out of scope, however the scope ends: declared
// after the bytes that the write reads, it keeps them alive until the write is over.
class BackgroundWriteGuard {
  public:
    explicit BackgroundWriteGuard(OutputFile& output) : output_(output) {}
    ~BackgroundWriteGuard() { output_.join_background_write(); }
    BackgroundWriteGuard(const BackgroundWriteGuard&) = delete;
    BackgroundWriteGuard& operator=(const BackgroundWriteGuard&) = delete;

  private:
    OutputFile& output_;
};

}  // namespace plk
