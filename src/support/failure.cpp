#include "support/failure.hpp"

#include <cstdio>
#include <string_view>

#include "support/printable.hpp"

namespace plk {
namespace {

// Built on first use, so the name is ready even for a call made during static initialisation.
std::string& named_program() {
    static std::string name = "ruz3iva";
    return name;
}

}  // namespace

void set_program_name(const std::string& name) {
    named_program() = name;
}

const std::string& program_name() {
    return named_program();
}

void fail(int status, const std::string& message) {
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fflush(stderr);
    throw RunExit{status, message};
}

void end_run(int status) {
    throw RunExit{status, {}};
}

// The ferror test also catches an earlier failed write that this flush alone would not report.
void flush_standard_output() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        fail(status_file, diagnostic("cannot write standard output\n"));
}

void fail_cannot_write(const std::string& path) {
    fail(status_file, diagnostic("cannot open file `" + path + "' for writing\n"));
}

void fail_write(const std::string& path) {
    fail(status_file, diagnostic("cannot write file `" + path + "'\n"));
}

void fail_write_in_place(const std::string& path) {
    fail(status_file,
         diagnostic("cannot write file `" + path + "' in place; its old contents are lost\n"));
}

std::string diagnostic(const std::string& text) {
    const std::string message = program_name() + ": " + text;
    const bool line_end = !message.empty() && message.back() == '\n';
    std::string shown =
        printable(std::string_view(message).substr(0, message.size() - (line_end ? 1 : 0)));
    if (line_end) shown += '\n';
    return shown;
}

}  // namespace plk
