/*
 * Starts no tool: each call returns the default status, which counts as success.
 */
#include "driver/run_tool.hpp"
namespace plk {
ToolStatus run_tool(const std::vector<std::string>&) { return {}; }
void exit_on_tool_failure(const ToolStatus&, const std::string&) {}
}  // namespace plk
