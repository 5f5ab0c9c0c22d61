#include "support/failure.hpp"

#include <cstdio>

namespace plk {

void fail(int status, const std::string& message) {
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fflush(stderr);
    throw RunExit{status, message};
}

void end_run(int status) { throw RunExit{status, {}}; }

void flush_standard_output(const std::string& program_name) {
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        fail(status_file, diagnostic(program_name, "cannot write standard output\n"));
}

std::string diagnostic(const std::string& program_name, const std::string& text) {
    return program_name + ": " + text;
}

}  // namespace plk
