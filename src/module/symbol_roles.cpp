/*
 * Sorts one defined symbol into start-up entry, shutdown entry, export or nothing by a chain of
 * tests in which the first match decides, so the order of the tests is itself the policy.
 */
#include "module/symbol_roles.hpp"

#include <array>
#include <string>
#include <vector>

namespace plk {
namespace {

constexpr std::string_view global_prefix = "__GLOBAL_$";
// The symbols of the start-up and shutdown code are the module's own business.
constexpr std::array<std::string_view, 6> reserved_names = {
    "zorva_first_ctor", "zorva_last_ctor",     "zorva_first_dtor",
    "zorva_last_dtor",  "___EH_FRAME_BEGIN__", "___EH_FRAME_END__"};

// An empty list matches no name, while an empty prefix in the list matches every name.
bool begins_with_any(std::string_view name, const std::vector<std::string>& prefixes) {
    for (const std::string& prefix : prefixes) {
        if (name.starts_with(prefix)) return true;
    }
    return false;
}

bool is_reserved(std::string_view name) {
    for (std::string_view reserved : reserved_names) {
        if (name == reserved) return true;
    }
    return false;
}

}  // namespace

DefinedRole defined_role(bool external, std::string_view name, const ModuleSettings& options) {
    if (!external) return DefinedRole::none;
    if (name == "_init") return DefinedRole::init;
    if (name == "_fini") return DefinedRole::fini;
    if (name.starts_with(global_prefix) || is_reserved(name)) return DefinedRole::none;
    if (begins_with_any(name, options.exclude_prefixes)) return DefinedRole::none;
    // Exclusion has been tested by now and wins: with export prefix "ab" and exclude prefix "abc",
    // "abd" is exported and "abcd" is not.
    if (!options.export_prefixes.empty() && !begins_with_any(name, options.export_prefixes))
        return DefinedRole::none;
    return DefinedRole::exported;
}

}  // namespace plk
