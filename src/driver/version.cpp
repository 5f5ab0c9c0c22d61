#include "driver/version.hpp"

#include <cstdio>

#include "plk_version_notice.h"
#include "support/failure.hpp"

#ifndef PLK_VERSION
#error "PLK_VERSION must be defined by the build (the project's version)"
#endif

namespace plk {

std::string version_number() {
    return PLK_VERSION;
}

bool asks_for_version(const std::vector<std::string>& argv) {
    return argv.size() == 2 && argv[1] == "--version";
}

void show_version(const std::string& program) {
    std::string text = program + " " + version_number() + "\n" + PLK_VERSION_NOTICE;
    std::fwrite(text.data(), 1, text.size(), stdout);
    flush_standard_output();
    end_run(status_ok);
}

}  // namespace plk
