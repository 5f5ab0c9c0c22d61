#include "driver/version.hpp"

#include <cstdio>

#include "support/failure.hpp"

#ifndef PLK_VERSION
#error "PLK_VERSION must be defined by the build (the project's version)"
#endif

namespace plk {
namespace {

constexpr const char* copyright_line =
    "Copyright (C) 2026 the ruz3iva developers. This program has absolutely no warranty.";

}  // namespace

std::string version_number() {
    return PLK_VERSION;
}

bool asks_for_version(const std::vector<std::string>& argv) {
    return argv.size() == 2 && argv[1] == "--version";
}

void show_version(const std::string& program) {
    std::string text = program + " " + version_number() + "\n" + copyright_line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Flushed before the run ends, so that output that cannot be written is noticed while the
    // status can still tell.
    flush_standard_output();
    end_run(status_ok);
}

}  // namespace plk
