#include "driver/tool_settings.hpp"

#include <algorithm>
#include <cstdlib>

#include "support/failure.hpp"

namespace plk {
namespace {

// Set to the empty string counts as set: only an absent variable takes the default.
std::string setting(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    return value ? std::string(value) : std::string(fallback);
}

}  // namespace

ToolSettings read_tool_settings() {
    ToolSettings settings;
    settings.compiler = setting("PLK_CC", "gcc");
    settings.assembler = setting("PLK_AS", "as");
    settings.archiver = setting("PLK_AR", "ar");
    settings.linker = setting("PLK_LD", "ld");
    settings.linker_script = setting("PLK_SC", "plk.ld");
    if (const char* path = std::getenv("PLK_LD_LIBRARY_PATH")) {
        settings.library_dir = path;  // taken as it stands, backslashes included
    } else if (const char* root = std::getenv("ZVDIR")) {
        // No separator is trimmed or added: "c:\zv\" gives "c:/zv//lib".
        settings.library_dir = std::string(root) + "/lib";
        std::replace(settings.library_dir.begin(), settings.library_dir.end(), '\\', '/');
    } else {
        fail(status_no_library_dir,
             "Error: neither PLK_LD_LIBRARY_PATH nor ZVDIR are set in environment\n");
    }
    return settings;
}

}  // namespace plk
