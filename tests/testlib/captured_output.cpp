/*
 * Puts a temporary file under a stream's descriptor and later gives the old descriptor back. A
 * negative saved_ means already restored and a null file_ means already read, so text() and the
 * destructor can each call restore() in turn.
 */
#include "testlib/captured_output.hpp"

#include <unistd.h>

#include <iostream>
#include <stdexcept>

namespace plk::test {

CapturedOutput::CapturedOutput(std::FILE* stream) : stream_(stream) {
    // Text still buffered from before must leave through the old descriptor, or it would appear in
    // the capture.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stream_);
    file_ = std::tmpfile();
    if (file_ == nullptr) throw std::runtime_error("cannot create a file to capture output in");
    saved_ = ::dup(::fileno(stream_));
    if (saved_ < 0 || ::dup2(::fileno(file_), ::fileno(stream_)) < 0) {
        if (saved_ >= 0) ::close(saved_);
        std::fclose(file_);
        throw std::runtime_error("cannot redirect output to capture it");
    }
}

CapturedOutput::~CapturedOutput() {
    restore();
    if (file_ != nullptr) std::fclose(file_);
}

void CapturedOutput::restore() {
    if (saved_ < 0) return;
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stream_);
    ::dup2(saved_, ::fileno(stream_));
    ::close(saved_);
    saved_ = -1;
}

std::string CapturedOutput::text() {
    restore();
    if (file_ == nullptr) return {};
    std::string text;
    // The redirected descriptor shared this file's offset, which now stands after the captured
    // text.
    std::rewind(file_);
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, got);
    std::fclose(file_);
    file_ = nullptr;
    return text;
}

}  // namespace plk::test
