// A file written from its first byte to its last in large writes; a failed write is reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace plk {

class OutputFile {
  public:
    // Creates or truncates `path`. Failure: "<program>: cannot open file `<path>' for writing\n",
    // status -2. With `partial` the file is registered as a partial output until `close`.
    OutputFile(const std::string& program_name, const std::string& path, bool partial);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(std::span<const uint8_t> bytes);
    void write(const std::string& text);
    void write_zeros(size_t count);

    // Reserves the disk blocks of a regular file of `total_size` bytes before it is written, so
    // that the writes need not allocate them one by one. The size stays that of the bytes
    // written, so a wrong total never leaves trailing bytes; a failure is ignored (the writes
    // report their own).
    void reserve(uint64_t total_size);

    // Flushes and closes. Failure (here or in an earlier write): the file is removed when it is a
    // regular file, "<program>: cannot write file `<path>'\n", status -2.
    void close();

    // Closes without checking and removes the file when it is a regular file.
    void abandon();

    const std::string& path() const { return path_; }

  private:
    void flush();
    [[noreturn]] void fail_write();

    std::string program_name_;
    std::string path_;
    int fd_ = -1;
    bool regular_ = false;
    bool partial_ = false;
    std::vector<uint8_t> buffer_;
};

}  // namespace plk
