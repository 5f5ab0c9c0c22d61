// Where every part of a module goes, computed once from the finished tables. The readable form of
// what a module holds, part by part: `expect_module_is` in tests/module/module_reference.hpp.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "coff/object_image.hpp"
#include "module/module_format.hpp"
#include "module/module_settings.hpp"
#include "module/symbol_walk.hpp"

namespace plk {

struct ModuleLayout {
    bool legacy = false;
    // The header as the file stores it, every count, size and offset filled in (extended), or
    // the legacy module's 16 bytes.
    ExtendedModuleHeader header;
    LegacyModuleHeader legacy_header;
    uint64_t section_offset = 0;  // where the section image starts
    uint64_t stored_length = 0;   // the image's bytes that come from the linker output
    uint64_t image_length = 0;    // the image's length in the file (the rest is zeros)
    uint64_t tables_offset = 0;   // the tables behind the image (extended), or the relocations
    uint64_t size = 0;            // the whole file
};

// The layout of the module made of the walk's tables. Computed in 64 bits: an extended layout
// beyond the format's 32-bit fields (a section that declares gigabytes of contents, say) ends
// the run as a corrupt linker output before any byte is written.
ModuleLayout lay_out_module(const ObjectImage& image, const ModuleTables& tables,
                            const ModuleSettings& options);

// One part of the module at its offset: bytes, or a run of zeros, or the section image (the
// stored bytes with the fields of the shape put over them).
struct ModulePiece {
    enum class Kind { bytes, zeros, image };
    Kind kind = Kind::bytes;
    uint64_t offset = 0;
    std::span<const uint8_t> bytes;  // bytes and image
    uint64_t zeros = 0;              // zeros
};

// The pieces of the whole module, front to back and without gaps. They point into `layout`,
// `image`, `tables` and `options`, which must outlive them.
std::vector<ModulePiece> module_pieces(const ModuleLayout& layout, const ObjectImage& image,
                                       const ModuleTables& tables, const ModuleSettings& options);

}  // namespace plk
