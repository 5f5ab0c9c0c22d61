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

constexpr size_t shaped_piece = 1 << 20;    // bytes copied and written at a time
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

// Patches made in table order stand for themselves. Where fields come out of order or overlap, the
// adjustments are applied one after another in order of offset (table order for one field), and
// every patch takes its bytes from the result, as the adjustment that gives them.
void settle_unordered(std::span<const uint8_t> section,
                      std::vector<FieldPatch, UninitializedAllocator<FieldPatch>>& patches) {
    std::stable_sort(patches.begin(), patches.end(),
                     [](const FieldPatch& a, const FieldPatch& b) { return a.offset < b.offset; });
    std::vector<uint8_t> bytes;
    for (size_t k = 0; k < patches.size();) {
        const uint32_t start = patches[k].offset;
        uint64_t end = uint64_t{start} + 4;
        size_t last = k + 1;
        while (last < patches.size() && patches[last].offset < end) {
            end = std::max(end, uint64_t{patches[last].offset} + 4);
            ++last;
        }
        bytes.assign(section.begin() + start, section.begin() + static_cast<size_t>(end));
        for (size_t m = k; m < last; ++m) {
            uint8_t* field = bytes.data() + (patches[m].offset - start);
            store_u32(field, load_u32(field) + patches[m].adjustment);
        }
        for (size_t m = k; m < last; ++m) {
            const uint32_t at = patches[m].offset;
            patches[m].adjustment =
                load_u32(bytes.data() + (at - start)) - load_u32(section.data() + at);
        }
        k = last;
    }
}

// What one share of the relocation table, [begin, end), makes: its patches, in table order, into
// the slots from `begin` on; whether they come in order of offset without overlapping; and the
// first relocation the module cannot express. It allocates nothing and never fails.
struct PatchShare {
    uint32_t begin = 0;
    uint32_t end = 0;
    uint32_t count = 0;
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
    }
    share.count = static_cast<uint32_t>(next - first);
    share.first_offset = share.count > 0 ? first->offset : 0;
    share.ordered = ordered;
    share.free_from = free_from;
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
    shape.patches.reserve(reloc_count);
    advise_large_pages(shape.patches.data(), shape.patches.capacity() * sizeof(FieldPatch));
    shape.patches.resize(reloc_count);
    const unsigned share_count = relocation_shares(reloc_count);
    std::vector<PatchShare> shares(share_count);
    FieldPatch* slots = shape.patches.data();
    run_in_shares(reloc_count, share_count, [&](unsigned c, uint64_t begin, uint64_t end) noexcept {
        shares[c].begin = static_cast<uint32_t>(begin);
        shares[c].end = static_cast<uint32_t>(end);
        shape_share(image, records, slots, shares[c]);
    });

    bool ordered = true;
    uint64_t free_from = 0;
    size_t used = 0;
    for (const PatchShare& share : shares) {
        if (share.refused) return {{}, share.refused};
        if (share.count == 0) continue;
        ordered = ordered && share.ordered && share.first_offset >= free_from;
        free_from = share.free_from;
        std::memmove(slots + used, slots + share.begin, size_t{share.count} * sizeof(FieldPatch));
        used += share.count;
    }
    shape.patches.resize(used);
    if (!ordered) settle_unordered(image.section_bytes, shape.patches);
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

// The patches over `out`, which holds the stored bytes [from, from + out.size()) of `section`.
// A field is read where it is still as stored: in `out`, unless an earlier patch overlaps it (in
// output the fields of which came out of order), or it is cut by the range's edge.
void patch_piece(std::span<const uint8_t> section, const FieldShape& shape, uint64_t from,
                 std::span<uint8_t> out) {
    const uint64_t end = from + out.size();
    auto patch = std::lower_bound(
        shape.patches.begin(), shape.patches.end(), from,
        [](const FieldPatch& p, uint64_t at) { return uint64_t{p.offset} + 4 <= at; });
    uint64_t patched_to = from;  // out is as stored from here on
    for (; patch != shape.patches.end() && patch->offset < end; ++patch) {
        const uint64_t field_end = uint64_t{patch->offset} + 4;
        const bool inside = patch->offset >= from && field_end <= end;
        const bool as_stored = inside && patch->offset >= patched_to;
        patched_to = std::max(patched_to, field_end);
        if (as_stored) {
            uint8_t* field = out.data() + (patch->offset - from);
            store_u32(field, load_u32(field) + patch->adjustment);
            continue;
        }
        const uint32_t stored = load_u32(section.data() + patch->offset) + patch->adjustment;
        if (inside) {
            store_u32(out.data() + (patch->offset - from), stored);
            continue;
        }
        // A field cut by the range's edge: only its bytes inside.
        uint8_t word[4];
        store_u32(word, stored);
        for (uint64_t at = patch->offset; at < uint64_t{patch->offset} + 4; ++at)
            if (at >= from && at < end) out[at - from] = word[at - patch->offset];
    }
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
    std::vector<uint8_t> piece(std::min(shaped_piece, bytes.size()));
    for (size_t at = 0; at < bytes.size(); at += piece.size()) {
        std::span<uint8_t> part = std::span(piece).first(std::min(piece.size(), bytes.size() - at));
        copy_shaped(bytes, shape, at, part);
        output.write(part);
    }
}

void start_shaped_background_write(OutputFile& output, uint64_t offset,
                                   std::span<const uint8_t> bytes, const FieldShape& shape,
                                   OutputFile::Written written, ShapedSource source) {
    if (shape.patches.empty()) {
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
