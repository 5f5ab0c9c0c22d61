// Relocated fields brought to the module's shape. A module's field in the relocation list holds
// its target's offset within the section; an unresolved symbol's absolute field holds the addend
// and its PC-relative field the addend - (field offset + 4); a PC-relative reference to the
// module's own contents is resolved in the image. Classic linker output has that shape already;
// the PE flavour's is brought to it here, before the symbol walk. The linker output is mapped
// read-only: the adjusted fields are kept as patches that the writers put over its bytes.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "coff/object_image.hpp"
#include "module/symbol_records.hpp"
#include "support/large_buffers.hpp"
#include "support/output_file.hpp"
#include "support/worker_threads.hpp"

namespace plk {

// A field's adjustment: the four bytes at `offset`, read as a little-endian word, plus
// `adjustment` (modulo 2^32). Kept as an adjustment, the step that makes the patches never reads
// the section's contents, whose pages are first touched when the image is written.
struct FieldPatch {
    uint32_t offset;  // within the section
    uint32_t adjustment;
};

// The bytes [edge, edge + 3) of the section image at an edge between two of its pieces, as the
// fields below the edge leave them, when one of them reaches that far (`reached`).
struct FieldSeam {
    bool reached = false;
    std::array<uint8_t, 3> bytes{};
};

// The section image as the module stores it: the stored bytes with every patch applied, one
// after another in order of offset (the patches of one offset in table order), each to the word
// as the patches before it left it. Fields that do not overlap get their adjustment on their
// stored word; where fields overlap, a patch's carry reaches the fields above it.
struct FieldShape {
    // By offset, and in table order for one offset.
    std::vector<FieldPatch, UninitializedAllocator<FieldPatch>> patches;
    // Only when fields overlap (or came out of order): the seam at each edge k * piece_size of the
    // section's pieces (element k; none at 0), so that a piece is shaped on its own.
    std::vector<FieldSeam> seams;
    static constexpr size_t piece_size = OutputFile::fill_piece;
};

// For PE output, checks the relocations and brings every field to the module's shape, with S
// the symbol's n_value and P the field's r_vaddr:
//   RELOC_ADDR32, defined symbol: += S        RELOC_REL32, defined symbol: += S - (P + 4)
//   RELOC_ADDR32, undefined symbol: as it is  RELOC_REL32, undefined symbol: -= P + 4
// S and whether the symbol is defined come from `records` (an absolute symbol is defined). A field
// with several relocations gets each of them, in table order. Classic output has nothing to do.
// Failures in PE output, status_file: a relocation of another type, and a field outside the section
// or a symbol index that names no primary symbol entry (corrupt); the first in table order. Linear
// in the symbols and relocations; large tables are walked in shares on several threads
// (relocation_shares), with the result of one pass. (A PC-relative reference to an absolute symbol,
// which no module can express, is refused by the symbol walk's pass over the relocations, in both
// flavours.) Relocations out of order of offset are grouped by the piece of the section their
// field falls into inside the shares that find them, and each piece's patches put in order of
// offset on their own (linear in the relocations, the pieces shared out among the same threads);
// the seams are then taken from the section's bytes at the edges that a field crosses.
FieldShape shape_fields(const ObjectImage& image, const SymbolRecords& records);

// The same step on a thread of its own, begun at construction, beside other work that does not
// depend on it: finish() waits for it and gives its result, or ends the run with its failure, on
// the calling thread (so its message comes where shape_fields would have printed it). finish()
// can be asked again and gives the same. The image and the records must outlive the object,
// which waits for the thread however it goes.
class FieldShaping {
  public:
    FieldShaping(const ObjectImage& image, const SymbolRecords& records);
    FieldShaping(const FieldShaping&) = delete;
    FieldShaping& operator=(const FieldShaping&) = delete;
    ~FieldShaping();
    const FieldShape& finish();

  private:
    const ObjectImage& image_;
    WorkerThread thread_;
    FieldShape shape_;
    std::optional<uint32_t> refused_;  // the first relocation the module cannot express
    std::exception_ptr failure_;       // what the thread could not do (memory)
};

// Bytes [from, from + out.size()) of the section image as the module stores them; `section` is
// the section that was shaped or its first bytes, and the range lies inside it. Cheapest from an
// edge of a piece: from elsewhere, the patches of up to a piece below `from` are gone through.
void copy_shaped(std::span<const uint8_t> section, const FieldShape& shape, uint64_t from,
                 std::span<uint8_t> out);

// The first bytes.size() bytes of the section image as the module stores them, written to
// `output` in order; `bytes` begins with the section.
void write_shaped(OutputFile& output, std::span<const uint8_t> bytes, const FieldShape& shape);

// Where a shaped write may take the stored bytes [at, at + piece.size()) of the section from,
// instead of the section's bytes in memory: false when it could not (they are then copied from
// memory). Called on several threads at once; must not throw.
using ShapedSource = std::function<bool(uint64_t at, std::span<uint8_t> piece)>;

// The same on a background write at `offset` (OutputFile::start_background_write, `written`
// as there), the stored bytes taken from `source` when there is one; `bytes` and `shape` must
// stay as they are until the write is finished.
void start_shaped_background_write(OutputFile& output, uint64_t offset,
                                   std::span<const uint8_t> bytes, const FieldShape& shape,
                                   OutputFile::Written written = {}, ShapedSource source = {});

}  // namespace plk
