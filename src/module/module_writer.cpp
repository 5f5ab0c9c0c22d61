#include "module/module_writer.hpp"

#include <algorithm>
#include <utility>

#include "support/failure.hpp"

namespace plk {
namespace {

// From this size on, an image as it is goes out in pieces read from plk_tmp.o into a buffer that
// is used again and again rather than from the mapping: the mapping's pages would have to be
// mapped in one by one (measured, one processor: 0.96 x the tool's own time at 83 MB, 0.97 x at
// 42 MB, even at 21 MB, 1.02 x at 10 MB).
constexpr size_t image_read_in_pieces = size_t{32} << 20;

// Bytes or zeros; the image is written by its caller.
void write_plain_piece(OutputFile& output, const ModulePiece& piece) {
    if (piece.kind == ModulePiece::Kind::zeros)
        output.write_zeros(piece.zeros);
    else
        output.write(piece.bytes);
}

}  // namespace

uint64_t start_image_write(OutputFile& output, const ObjectImage& image,
                           const ModuleTables& defined, const FieldShape& shape,
                           bool give_back_pages) {
    const uint64_t offset = section_offset_for(defined.export_table.size());
    // The tables behind the image can only make the layout larger.
    if (offset + defined.bss_start > UINT32_MAX) fail_linker_output_corrupt();
    const std::span<const uint8_t> stored =
        image.section_bytes.first(std::min<size_t>(defined.bss_start, image.section_bytes.size()));
    const uint64_t image_end = offset + stored.size();
    output.reserve(image_end);
    // A shaped image, and a large one as it is, are copied out piece by piece, read from the
    // file itself (from the mapping where a read fails); a smaller one as it is goes out from
    // the mapping, its pages read in at once.
    const bool in_pieces = !shape.patches.empty() || stored.size() >= image_read_in_pieces;
    ShapedSource source;
    if (image.temporary && in_pieces)
        source = [&image](uint64_t at, std::span<uint8_t> piece) {
            return image.temporary->read_at(image.section_header.s_scnptr + at, piece);
        };
    else
        read_in(image.bytes, stored);
    // Written, the image's pages of plk_tmp.o are of no more use: they go back beside the rest
    // of the build instead of when the file is removed at the end.
    OutputFile::Written written;
    if (image.temporary && give_back_pages)
        written = [&image, stored] {
            image.temporary->give_back(image.section_header.s_scnptr, stored.size());
        };
    start_shaped_background_write(output, offset, stored, shape, std::move(written),
                                  std::move(source));
    return image_end;
}

void write_pieces(OutputFile& output, std::span<const ModulePiece> pieces, const ObjectImage& image,
                  const FieldShape& shape) {
    for (const ModulePiece& piece : pieces) {
        if (piece.kind != ModulePiece::Kind::image) {
            write_plain_piece(output, piece);
            continue;
        }
        read_in(image.bytes, piece.bytes);
        write_shaped(output, piece.bytes, shape);
    }
}

void write_pieces_around_image(OutputFile& output, std::span<const ModulePiece> pieces,
                               uint64_t image_offset) {
    size_t behind = 0;
    while (behind < pieces.size() && pieces[behind].offset < image_offset) ++behind;
    size_t next = behind;
    // With no stored image bytes there is no image piece, and the one found here still has to be
    // written.
    if (next < pieces.size() && pieces[next].kind == ModulePiece::Kind::image) ++next;
    if (next < pieces.size()) {
        output.seek(pieces[next].offset);
        for (; next < pieces.size(); ++next) write_plain_piece(output, pieces[next]);
    }
    // The pieces have no gaps, so one seek is enough for each run.
    output.seek(0);
    for (size_t i = 0; i < behind; ++i) write_plain_piece(output, pieces[i]);
}

}  // namespace plk
