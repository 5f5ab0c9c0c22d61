// The tool's version, given by the build (the project's version), and "--version".
#pragma once

#include <string>
#include <vector>

namespace plk {

// "1.0.3": the version of the project that was built.
std::string version_number();

// True when the only argument after the program name is "--version"; anywhere else it is a
// word for the linker.
bool asks_for_version(const std::vector<std::string>& argv);

// "PROGRAM VERSION" and the notice (copyright, licence, no warranty) on standard output, then the
// end of the run with status_ok; standard output that cannot be written ends it as
// `flush_standard_output` does.
[[noreturn]] void show_version(const std::string& program = "ruz3iva");

}  // namespace plk
