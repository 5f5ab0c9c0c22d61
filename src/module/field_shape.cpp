#include "module/field_shape.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "coff/flavour.hpp"
#include "module/table_workers.hpp"
#include "support/byte_order.hpp"
#include "support/failure.hpp"
#include "support/large_buffers.hpp"
#include "support/worker_threads.hpp"

namespace plk {
namespace {

constexpr size_t piece_size = FieldShape::piece_size;  // bytes copied and written at a time
constexpr unsigned piece_bits = 20;
static_assert(size_t{1} << piece_bits == piece_size);
constexpr uint32_t prefetch_distance = 32;  // relocations

[[noreturn]] void fail_unsupported_type(uint16_t type, uint32_t vaddr) {
    std::string offset;  // lower-case hexadecimal
    do {
        offset.insert(offset.begin(), "0123456789abcdef"[vaddr & 15]);
        vaddr >>= 4;
    } while (vaddr != 0);
    fail_linker_output("has a relocation of unsupported type " + std::to_string(type) +
                       " at offset 0x" + offset);
}

// What one share of the relocation table, [begin, end), makes: its patches, in table order, into
// the slots from `begin` on; how many fall into each piece of the section; whether they come in
// order of offset without overlapping; and the first relocation the module cannot express. It
// allocates nothing and never fails.
struct PatchShare {
    uint32_t begin = 0;
    uint32_t end = 0;
    uint32_t count = 0;
    uint32_t* piece_counts = nullptr;  // one for each piece, zero before
    bool ordered = true;
    uint32_t first_offset = 0;  // of its first patch
    uint64_t free_from = 0;     // the first byte behind its last patch
    std::optional<uint32_t> refused;
};

bool is_refused(uint16_t type, SymbolRecords::Record symbol, uint32_t vaddr, size_t section_size) {
    if (type != RELOC_ADDR32 && type != RELOC_REL32) return true;
    return !SymbolRecords::is_symbol(symbol) || !fits(section_size, vaddr, 4);
}

// The message for relocation `j`, which is_refused judged: the same whichever share found it.
[[noreturn]] void fail_refused(const ObjectImage& image, uint32_t j) {
    const RelocationEntry& r = image.relocations[j];
    if (r.r_type != RELOC_ADDR32 && r.r_type != RELOC_REL32)
        fail_unsupported_type(r.r_type, r.r_vaddr);
    fail_linker_output_corrupt();
}

void shape_share(const ObjectImage& image, const SymbolRecords& records, FieldPatch* slots,
                 PatchShare& share) noexcept {
    const size_t section_size = image.section_bytes.size();
    const RelocationEntry* relocs = image.relocations.data();
    const uint32_t end = share.end;
    FieldPatch* const first = slots + share.begin;
    FieldPatch* next = first;
    // Kept in registers: the slots written could otherwise be the share's own fields.
    bool ordered = true;
    uint64_t free_from = 0;
    uint32_t* const piece_counts = share.piece_counts;
    for (uint32_t j = share.begin; j < end; ++j) {
        const RelocationEntry& r = relocs[j];
        // The symbols come in no order: their records are asked for well ahead.
        if (j + prefetch_distance < end) records.prefetch(relocs[j + prefetch_distance].r_symndx);
        const uint32_t vaddr = r.r_vaddr;
        const uint16_t type = r.r_type;
        const SymbolRecords::Record symbol = records[r.r_symndx];
        if (is_refused(type, symbol, vaddr, section_size)) {
            share.refused = j;
            break;
        }
        const uint32_t value = SymbolRecords::is_defined(symbol) ? SymbolRecords::value(symbol) : 0;
        const uint32_t adjustment = type == RELOC_REL32 ? value - (vaddr + 4) : value;
        if (adjustment == 0) continue;
        ordered = ordered && vaddr >= free_from;
        free_from = uint64_t{vaddr} + 4;
        *next++ = {vaddr, adjustment};
        ++piece_counts[vaddr >> piece_bits];
    }
    share.count = static_cast<uint32_t>(next - first);
    share.first_offset = share.count > 0 ? first->offset : 0;
    share.ordered = ordered;
    share.free_from = free_from;
}

// A patch on `bytes`, a copy of part of the image from the field's piece on: the field's bytes
// past its end are left out. A carry only goes up, so the bytes inside come out as in the whole.
inline void apply_patch(std::span<uint8_t> bytes, size_t at, uint32_t adjustment) {
    if (at + 4 <= bytes.size()) {
        store_u32(bytes.data() + at, load_u32(bytes.data() + at) + adjustment);
        return;
    }
    uint8_t word[4] = {};
    const size_t inside = bytes.size() - at;
    std::memcpy(word, bytes.data() + at, inside);
    store_u32(word, load_u32(word) + adjustment);
    std::memcpy(bytes.data() + at, word, inside);
}

// A few bytes of the image from `base` on as the patches applied to it so far leave them, moved
// up as the patches go; the bytes above it are as stored. Past the section's end it holds zeros,
// which change none of the bytes below them.
class SettleWindow {
  public:
    SettleWindow(std::span<const uint8_t> section, uint64_t base) : section_(section), base_(base) {
        fill(0);
    }
    // Patches from the window's base up, in order of offset.
    void apply(const FieldPatch& patch) {
        if (uint64_t{patch.offset} + 4 > base_ + size) move_to(patch.offset);
        uint8_t* field = bytes_ + (patch.offset - base_);
        store_u32(field, load_u32(field) + patch.adjustment);
    }
    // Bytes [at, at + 3), at or above the base.
    void take(uint64_t at, uint8_t out[3]) {
        if (at + 3 > base_ + size) move_to(at);
        std::memcpy(out, bytes_ + (at - base_), 3);
    }
    uint8_t* data() { return bytes_; }

  private:
    static constexpr size_t size = 16;
    void move_to(uint64_t base) {
        const size_t kept = base < base_ + size ? static_cast<size_t>(base_ + size - base) : 0;
        std::memmove(bytes_, bytes_ + (size - kept), kept);
        base_ = base;
        fill(kept);
    }
    void fill(size_t from) {
        for (size_t k = from; k < size; ++k)
            bytes_[k] = base_ + k < section_.size() ? section_[static_cast<size_t>(base_ + k)] : 0;
    }
    std::span<const uint8_t> section_;
    uint64_t base_;
    uint8_t bytes_[size];
};

// Whether a field below `at` reaches it; then the bytes [at, at + 3) as the patches below `at`
// leave them go to `out`. They come from the run of fields, each overlapping the next, that
// reaches `at`, applied one after another on a copy of the stored bytes from its first field on;
// with seams, from the piece edge `edge` (at or below `at`) on, with its seam, when the run
// crosses it. `first`: the first patch at `at` or above. Reads only the bytes of the run.
bool settle_below(std::span<const uint8_t> section, const FieldShape& shape, size_t first,
                  uint64_t at, uint64_t edge, uint8_t out[3]) noexcept {
    const FieldPatch* patches = shape.patches.data();
    const bool seams = !shape.seams.empty();
    size_t run = first;  // the run is [run, first)
    bool from_edge = false;
    while (run > 0) {
        const FieldPatch& below = patches[run - 1];
        if (uint64_t{below.offset} + 4 <= (run == first ? at : patches[run].offset)) break;
        if (seams && below.offset < edge) {
            from_edge = true;
            break;
        }
        --run;
    }
    if (run == first && !from_edge) return false;
    SettleWindow window(section, from_edge ? edge : patches[run].offset);
    if (from_edge) {
        const FieldSeam& seam = shape.seams[static_cast<size_t>(edge / piece_size)];
        if (seam.reached) std::memcpy(window.data(), seam.bytes.data(), 3);
    }
    for (size_t m = run; m < first; ++m) window.apply(patches[m]);
    window.take(at, out);
    return true;
}

// A piece's patches, in table order, put in order of offset, the patches of one offset kept in
// their order: two passes of a counting sort over the offset within the piece, `room` as large.
void sort_piece(FieldPatch* patches, FieldPatch* room, size_t count) noexcept {
    bool sorted = true;
    for (size_t i = 1; i < count && sorted; ++i)
        sorted = patches[i - 1].offset <= patches[i].offset;
    if (sorted) return;
    constexpr size_t few = 64;
    if (count <= few) {
        for (size_t i = 1; i < count; ++i) {
            const FieldPatch patch = patches[i];
            size_t k = i;
            for (; k > 0 && patches[k - 1].offset > patch.offset; --k) patches[k] = patches[k - 1];
            patches[k] = patch;
        }
        return;
    }
    constexpr unsigned digit_bits = piece_bits / 2;
    constexpr uint32_t digit = (1u << digit_bits) - 1;
    uint32_t low[digit + 1] = {};
    uint32_t high[digit + 1] = {};
    for (size_t i = 0; i < count; ++i) {
        ++low[patches[i].offset & digit];
        ++high[(patches[i].offset >> digit_bits) & digit];
    }
    uint32_t low_at = 0;
    uint32_t high_at = 0;
    for (uint32_t d = 0; d <= digit; ++d) {
        low_at += std::exchange(low[d], low_at);
        high_at += std::exchange(high[d], high_at);
    }
    for (size_t i = 0; i < count; ++i) room[low[patches[i].offset & digit]++] = patches[i];
    for (size_t i = 0; i < count; ++i)
        patches[high[(room[i].offset >> digit_bits) & digit]++] = room[i];
}

using PatchList = std::vector<FieldPatch, UninitializedAllocator<FieldPatch>>;

// Patches that came out of order or overlap: each share puts its own into the places of their
// pieces (the pieces in order, a piece's patches in share order, so in table order), the pieces
// are put in order of offset on the same threads, and the seams are taken at the edges.
void order_by_piece(std::span<const uint8_t> section, PatchList& slots,
                    std::span<const PatchShare> shares, std::vector<uint32_t>& counts,
                    size_t piece_count, FieldShape& shape) {
    const unsigned share_count = static_cast<unsigned>(shares.size());
    std::vector<uint32_t> piece_begin(piece_count + 1);
    uint32_t next = 0;
    for (size_t k = 0; k < piece_count; ++k) {
        piece_begin[k] = next;
        for (unsigned c = 0; c < share_count; ++c)
            next += std::exchange(counts[c * piece_count + k], next);
    }
    piece_begin[piece_count] = next;
    PatchList ordered;
    ordered.reserve(next);
    advise_large_pages(ordered.data(), ordered.capacity() * sizeof(FieldPatch));
    ordered.resize(next);
    FieldPatch* const to = ordered.data();
    const FieldPatch* const from = slots.data();
    run_shares(share_count, [&](unsigned c) noexcept {
        uint32_t* place = counts.data() + c * piece_count;
        const FieldPatch* patch = from + shares[c].begin;
        for (const FieldPatch* end = patch + shares[c].count; patch < end; ++patch)
            to[place[patch->offset >> piece_bits]++] = *patch;
    });
    FieldPatch* const room = slots.data();
    const unsigned sorters = static_cast<unsigned>(std::min<size_t>(share_count, piece_count));
    run_in_shares(piece_count, sorters, [&](unsigned, uint64_t begin, uint64_t end) noexcept {
        for (size_t k = begin; k < end; ++k)
            sort_piece(to + piece_begin[k], room + piece_begin[k],
                       piece_begin[k + 1] - piece_begin[k]);
    });
    slots = PatchList();
    shape.patches = std::move(ordered);
    // Each from the one below it: a run of overlapping fields is gone through once.
    shape.seams.resize(piece_count);
    for (size_t k = 1; k < piece_count; ++k) {
        FieldSeam& seam = shape.seams[k];
        seam.reached = settle_below(section, shape, piece_begin[k], k * piece_size,
                                    (k - 1) * piece_size, seam.bytes.data());
    }
}

// The shape of PE output, or the first relocation (in table order) that the module cannot
// express. Refuses nothing itself: the message is printed on the thread that judges the result.
struct PeShape {
    FieldShape shape;
    std::optional<uint32_t> refused;
};

// Large tables are cut into contiguous shares on threads of their own and joined in table order:
// the same patches, and the same first refusal, as one pass.
PeShape shape_pe(const ObjectImage& image, const SymbolRecords& records) {
    const uint32_t reloc_count = image.reloc_count;
    PeShape result;
    FieldShape& shape = result.shape;
    // Every slot the threads write is allocated here; they write only their own.
    PatchList slots;
    slots.reserve(reloc_count);
    advise_large_pages(slots.data(), slots.capacity() * sizeof(FieldPatch));
    slots.resize(reloc_count);
    const unsigned share_count = relocation_shares(reloc_count);
    const size_t piece_count = (image.section_bytes.size() + piece_size - 1) / piece_size;
    std::vector<uint32_t> counts(share_count * piece_count);
    std::vector<PatchShare> shares(share_count);
    FieldPatch* const first = slots.data();
    run_in_shares(reloc_count, share_count, [&](unsigned c, uint64_t begin, uint64_t end) noexcept {
        shares[c].begin = static_cast<uint32_t>(begin);
        shares[c].end = static_cast<uint32_t>(end);
        shares[c].piece_counts = counts.data() + c * piece_count;
        shape_share(image, records, first, shares[c]);
    });

    bool ordered = true;
    uint64_t free_from = 0;
    for (const PatchShare& share : shares) {
        if (share.refused) return {{}, share.refused};
        if (share.count == 0) continue;
        ordered = ordered && share.ordered && share.first_offset >= free_from;
        free_from = share.free_from;
    }
    if (!ordered) {
        order_by_piece(image.section_bytes, slots, shares, counts, piece_count, shape);
        return result;
    }
    size_t used = 0;
    for (const PatchShare& share : shares) {
        if (share.count == 0) continue;
        std::memmove(first + used, first + share.begin, size_t{share.count} * sizeof(FieldPatch));
        used += share.count;
    }
    slots.resize(used);
    shape.patches = std::move(slots);
    return result;
}

bool is_pe(const ObjectImage& image) {
    return section_flavour(image.section_header) == LinkerFlavour::pe;
}

}  // namespace

FieldShape shape_fields(const ObjectImage& image, const SymbolRecords& records) {
    if (!is_pe(image)) return {};
    PeShape result = shape_pe(image, records);
    if (result.refused) fail_refused(image, *result.refused);
    return std::move(result.shape);
}

FieldShaping::FieldShaping(const ObjectImage& image, const SymbolRecords& records) : image_(image) {
    if (!is_pe(image)) return;
    auto work = [this, &records]() noexcept {
        try {
            PeShape result = shape_pe(image_, records);
            shape_ = std::move(result.shape);
            refused_ = result.refused;
        } catch (...) {
            failure_ = std::current_exception();
        }
    };
    thread_ = start_worker(work);
    if (!thread_.joinable()) work();
}

FieldShaping::~FieldShaping() {
    if (thread_.joinable()) thread_.join();
}

const FieldShape& FieldShaping::finish() {
    if (thread_.joinable()) thread_.join();
    if (failure_) std::rethrow_exception(failure_);
    if (refused_) fail_refused(image_, *refused_);
    return shape_;
}

namespace {

// The patches over `out`, which holds the stored bytes [from, from + out.size()) of `section`:
// the bytes that the fields below `from` reach, from the seam at a piece's edge or settled here,
// then the fields from `from` on, one after another on `out`.
void patch_piece(std::span<const uint8_t> section, const FieldShape& shape, uint64_t from,
                 std::span<uint8_t> out) noexcept {
    if (out.empty()) return;
    const FieldPatch* const patches = shape.patches.data();
    const size_t patch_count = shape.patches.size();
    const size_t first = static_cast<size_t>(
        std::lower_bound(patches, patches + patch_count, from,
                         [](const FieldPatch& p, uint64_t at) { return p.offset < at; }) -
        patches);
    uint8_t below[3];
    bool reached = false;
    if (!shape.seams.empty() && from % piece_size == 0) {
        const FieldSeam& seam = shape.seams[static_cast<size_t>(from / piece_size)];
        reached = seam.reached;
        std::memcpy(below, seam.bytes.data(), 3);
    } else {
        reached = settle_below(section, shape, first, from, from / piece_size * piece_size, below);
    }
    if (reached) std::memcpy(out.data(), below, std::min<size_t>(3, out.size()));
    const uint64_t end = from + out.size();
    for (size_t m = first; m < patch_count && patches[m].offset < end; ++m)
        apply_patch(out, static_cast<size_t>(patches[m].offset - from), patches[m].adjustment);
}

}  // namespace

void copy_shaped(std::span<const uint8_t> section, const FieldShape& shape, uint64_t from,
                 std::span<uint8_t> out) {
    if (out.empty()) return;
    std::memcpy(out.data(), section.data() + from, out.size());
    patch_piece(section, shape, from, out);
}

void write_shaped(OutputFile& output, std::span<const uint8_t> bytes, const FieldShape& shape) {
    if (shape.patches.empty()) {
        output.write(bytes);
        return;
    }
    output.write_filled(bytes.size(), [&](uint64_t at, std::span<uint8_t> piece) {
        copy_shaped(bytes, shape, at, piece);
    });
}

void start_shaped_background_write(OutputFile& output, uint64_t offset,
                                   std::span<const uint8_t> bytes, const FieldShape& shape,
                                   OutputFile::Written written, ShapedSource source) {
    if (shape.patches.empty() && !source) {
        output.start_background_write(offset, bytes, std::move(written));
        return;
    }
    output.start_background_write(
        offset, bytes.size(),
        [bytes, &shape, source = std::move(source)](uint64_t at, std::span<uint8_t> piece) {
            if (source && source(at, piece))
                patch_piece(bytes, shape, at, piece);
            else
                copy_shaped(bytes, shape, at, piece);
        },
        std::move(written));
}

}  // namespace plk
