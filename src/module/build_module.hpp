// From the linker output plk_tmp.o to the module file.
#pragma once

#include <string>
#include <vector>

#include "coff/object_image.hpp"
#include "module/field_shape.hpp"
#include "module/module_format.hpp"
#include "module/module_settings.hpp"
#include "startup/startup_prediction.hpp"
#include "support/output_file.hpp"

namespace plk {

// Opens the linker output, runs the start-up selection with `linker_words`, the first link's
// argument vector (extended modules), and the second link when the first did not carry the right
// objects (`carried`: what the first link carried, see `run_first_link`), creates the module
// file, loads, classifies and writes. Every failure ends the run and leaves no module behind.
void build_module(const ModuleSettings& options, const std::vector<std::string>& linker_words,
                  const StartupPrediction& carried = {});

// Creates the module file at `output_path` and writes it from `linked`; the file outlives the
// image, and every failure (memory too) removes it before the run ends.
void write_module_file(LinkerOutput linked, const ModuleSettings& options);

// From the loaded image to the complete, closed module in `output`, in steps: the symbols'
// records; the fields brought to the module's shape (on a thread of its own) beside the walk's
// defined symbols; the section image written (on a thread of its own) while the references are
// grouped and the undefined symbols taken; the walk's lines and failures; the layout; the other
// pieces written; with `companion`, the debug companion written and closed just before the
// module. Every failure ends the run; the owner of `output` abandons it (and the companion).
void write_module(const ObjectImage& image, const ModuleSettings& options, OutputFile& output,
                  OutputFile* companion = nullptr);

}  // namespace plk
