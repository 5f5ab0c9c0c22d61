/*
 * Sends a module's pieces to the output file, either in one pass that includes the section image
 * or in two runs around an image that another thread writes. Offsets matter only in the second
 * case, where they tell which side of the image a piece is on and where to seek.
 */
#include "module/module_writer.hpp"

namespace plk {
namespace {

// Bytes or zeros; the image is written by its caller.
void write_plain_piece(OutputFile& output, const ModulePiece& piece) {
    if (piece.kind == ModulePiece::Kind::zeros)
        output.write_zeros(piece.zeros);
    else
        output.write(piece.bytes);
}

}  // namespace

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
