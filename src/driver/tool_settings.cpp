#include "driver/tool_settings.hpp"
#include "driver/failure.hpp"
namespace plk {
ToolSettings read_tool_settings() { fail(1, "todo\n"); }
std::vector<std::string> split_tool_words(const std::string& s) { return {s}; }
}  // namespace plk
