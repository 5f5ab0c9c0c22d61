// An existing file in a folder that takes no new names, written over its old self: opened only
// once every check is over, so a run that fails before leaves it as it was; from then on locked
// (flock) until finished or abandoned, so writers in place take turns, and a failure or an
// interrupt cuts it to 0 bytes: no module that is part old and part new remains.
#pragma once

#include <memory>
#include <string>

#include "support/output_kind.hpp"

namespace plk {

// The file at `final_path` (which `path` names), not opened yet.
std::unique_ptr<OutputKind> in_place_file(const std::string& path, const std::string& final_path,
                                          bool partial, PartialOutput kind = PartialOutput::module);

}  // namespace plk
