// What the code under test writes to standard output or standard error, caught at the file
// descriptor (stdio, iostreams and write(2) alike) and kept in a temporary file.
#pragma once

#include <cstdio>
#include <string>

namespace plk::test {

// From construction until `text()` or destruction, whatever reaches `stream` (stdout or stderr)
// goes to a temporary file instead. Captures of different streams may overlap; captures of the
// same stream nest, the inner one ending first.
class CapturedOutput {
public:
    explicit CapturedOutput(std::FILE* stream);
    ~CapturedOutput();
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    // Gives the stream its descriptor back and returns what was written meanwhile; empty when
    // called again.
    std::string text();

private:
    void restore();

    std::FILE* stream_;
    std::FILE* file_ = nullptr;  // the temporary file
    int saved_ = -1;             // the stream's own descriptor, duplicated
};

}  // namespace plk::test
