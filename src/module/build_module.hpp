// From the linker output plk_tmp.o to the module file.
#pragma once

#include "coff/object_image.hpp"
#include "driver/linker_command.hpp"
#include "driver/options.hpp"
#include "driver/output_file.hpp"
#include "module/classify.hpp"
#include "module/field_shape.hpp"
#include "module/module_format.hpp"

namespace plk {

// Opens the linker output, runs the start-up selection (extended modules), creates the module
// file, loads, classifies and writes. Every failure ends the run and leaves no module behind.
void build_module(const BuildOptions& options, LinkerCommand& command);

// The writers: everything up to the section image (legacy) or the unresolved table (extended).
// The section image is stored with the fields of `shape`.
void write_extended_module(ExtendedModuleHeader& header, const ObjectImage& image,
                           const FieldShape& shape, const ModuleTables& tables,
                           const BuildOptions& options, OutputFile& output);
void write_legacy_module(ExtendedModuleHeader& header, const ObjectImage& image,
                         const FieldShape& shape, const ModuleTables& tables,
                         const BuildOptions& options, OutputFile& output);

// From the loaded image to the complete, closed module in `output`: the fields brought to the
// module's shape, the symbol walk, the writers, the relocation list and the description. Every
// failure ends the run.
void write_module(const ObjectImage& image, const BuildOptions& options, OutputFile& output);

}  // namespace plk
