// A regular file (or a name not there yet) replaced by a new file written beside it and renamed
// over it when finished: until then nothing at the path, nor another name of its file, changes.
#pragma once

#include <memory>
#include <string>

#include "support/output_kind.hpp"
#include "support/output_target.hpp"

namespace plk {

// The new file beside `target`, registered as a partial output (and with it the name `path` when
// a file stood there and `partial`). Nothing when the folder takes no new names but a file that
// may be written stands there: it is to be written in place. Any other failure:
// `fail_cannot_write`.
std::unique_ptr<OutputKind> open_replaced_file(const std::string& path, const OutputTarget& target,
                                               bool partial,
                                               PartialOutput kind = PartialOutput::module);

}  // namespace plk
