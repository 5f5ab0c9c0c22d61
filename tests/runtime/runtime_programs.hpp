// The 32-bit programs the loader's tests run: plkrun and the test host loader_probe.
#pragma once

#include <string>
#include <vector>

#include "testlib/process.hpp"

namespace plk::test {

std::string plkrun_binary();        // PLK_PLKRUN
std::string loader_probe_binary();  // PLK_LOADER_PROBE
// A 32-bit C++ host that calls a module's exports inside try blocks: PLK_CATCHING_HOST
std::string catching_host_binary();
std::string loader_library();      // PLK_LOADER_LIBRARY: the static library
std::string loader_include_dir();  // PLK_LOADER_INCLUDE: where plk_loader.h is

RunResult run_plkrun(const std::vector<std::string>& args, const RunOptions& options = {});
RunResult run_probe(const std::vector<std::string>& args, const RunOptions& options = {});
RunResult run_catching_host(const std::vector<std::string>& args, const RunOptions& options = {});

}  // namespace plk::test
