#include "driver/linker_command.hpp"
namespace plk {
LinkerCommand start_linker_command(const ToolSettings&) { return {}; }
void echo_linker_command(const LinkerCommand&) {}
}  // namespace plk
