// Which outside programs run, and where the linker finds its script.
#pragma once

#include <string>
#include <vector>

namespace plk {

struct ToolSettings {
    std::string compiler;       // PLK_CC, default "gcc"
    std::string assembler;      // PLK_AS, default "as"
    std::string archiver;       // PLK_AR, default "ar"
    std::string linker;         // PLK_LD, default "ld"
    std::string linker_script;  // PLK_SC, default "plk.ld"
    std::string library_dir;    // PLK_LD_LIBRARY_PATH, else ZVDIR + "/lib" with '\' turned into '/'
};

// Reads the environment. Neither PLK_LD_LIBRARY_PATH nor ZVDIR set: the 68-byte message,
// status_no_library_dir.
ToolSettings read_tool_settings();

}  // namespace plk
