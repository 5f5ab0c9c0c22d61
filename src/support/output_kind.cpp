#include "support/output_kind.hpp"

#include "support/direct_output.hpp"
#include "support/in_place_file.hpp"
#include "support/output_target.hpp"
#include "support/replaced_file.hpp"

namespace plk {

std::unique_ptr<OutputKind> open_output_kind(const std::string& path, bool partial,
                                             PartialOutput kind) {
    const OutputTarget target = find_output_target(path);
    if (target.direct) return open_direct_output(path);
    if (std::unique_ptr<OutputKind> replaced = open_replaced_file(path, target, partial, kind))
        return replaced;
    return in_place_file(path, target.final_path, partial, kind);
}

}  // namespace plk
