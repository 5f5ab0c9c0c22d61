#include "runtime/runtime_programs.hpp"

#include <cstdlib>

namespace plk::test {

namespace {

// A variable set to nothing counts as unset. The environment is read on each call, so a change
// made between two runs takes effect.
std::string setting(const char* name, const char* built_in) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : built_in;
}

RunResult run_with(const std::string& program, const std::vector<std::string>& args,
                   const RunOptions& options) {
    // The program's own path becomes argument 0, and the caller's arguments start at 1.
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, options);
}

}  // namespace

std::string plkrun_binary() {
    return setting("PLK_PLKRUN", PLK_DEFAULT_PLKRUN);
}
std::string loader_probe_binary() {
    return setting("PLK_LOADER_PROBE", PLK_DEFAULT_LOADER_PROBE);
}
std::string catching_host_binary() {
    return setting("PLK_CATCHING_HOST", PLK_DEFAULT_CATCHING_HOST);
}
std::string loader_library() {
    return setting("PLK_LOADER_LIBRARY", PLK_DEFAULT_LOADER_LIBRARY);
}
std::string loader_include_dir() {
    return setting("PLK_LOADER_INCLUDE", PLK_DEFAULT_LOADER_INCLUDE);
}

RunResult run_plkrun(const std::vector<std::string>& args, const RunOptions& options) {
    return run_with(plkrun_binary(), args, options);
}

RunResult run_probe(const std::vector<std::string>& args, const RunOptions& options) {
    return run_with(loader_probe_binary(), args, options);
}

RunResult run_catching_host(const std::vector<std::string>& args, const RunOptions& options) {
    return run_with(catching_host_binary(), args, options);
}

}  // namespace plk::test
