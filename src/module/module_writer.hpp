// The one writer of modules: the layout's pieces, into the output file. What the pieces must
// hold, in readable form: `expected_module` in tests/module/module_reference.hpp.
#pragma once

#include <cstdint>
#include <span>

#include "coff/object_image.hpp"
#include "module/field_shape.hpp"
#include "module/module_layout.hpp"
#include "module/symbol_walk.hpp"
#include "support/output_file.hpp"

namespace plk {

// Starts writing the section image, as far as the module stores it, on a thread of its own
// (OutputFile::start_background_write) at the place the export table of `defined` gives it: the
// walk's defined symbols, its export table and bss_start final. Returns where the image ends in
// the file. `image` and `shape` must stay as they are until the write is over. A place beyond the
// format's 32-bit fields ends the run as a corrupt linker output. Once written, the image's pages
// of plk_tmp.o are given back when `give_back_pages` says so: never when the run reads the image
// again afterwards (the debug companion copies its frame table from it), as a page given back
// reads as zeros from then on.
uint64_t start_image_write(OutputFile& output, const ObjectImage& image,
                           const ModuleTables& defined, const FieldShape& shape,
                           bool give_back_pages);

// Writes the pieces front to back; the section image is read in and stored with the fields of
// `shape`.
void write_pieces(OutputFile& output, std::span<const ModulePiece> pieces, const ObjectImage& image,
                  const FieldShape& shape);

// The same for a module whose section image, at `image_offset`, is going out on a thread of its
// own: every other piece, first those behind the image, then those before it.
void write_pieces_around_image(OutputFile& output, std::span<const ModulePiece> pieces,
                               uint64_t image_offset);

}  // namespace plk
