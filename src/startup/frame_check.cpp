/*
 * Reduces the .eh_frame symbols of the linker's input objects to a single outcome. Each word that
 * names an input object is answered from the known outcomes or by opening the object and going
 * through its symbol table. Within an object the first failing symbol settles the matter; across
 * objects a later outcome replaces an earlier one.
 */
#include "startup/frame_check.hpp"

#include <cstdint>

#include "coff/object_image.hpp"
#include "support/byte_order.hpp"
#include "support/cleanup_registry.hpp"
#include "support/failure.hpp"
#include "support/ignoring_case.hpp"

namespace plk {
namespace {

// Bytes 8..11 of the first CIE read as one u32 with the version byte cleared: "zR" and its end.
constexpr uint32_t zr_augmentation = 0x00527A00;

// A section start that could not be read goes on as nullopt, which frame_start_passes counts as a
// pass.
bool frame_entry_passes(const InputObject& object, int16_t section_number) {
    std::optional<std::vector<uint8_t>> start =
        read_section_start(object, section_number, frame_start_size);
    return frame_start_passes(start ? std::optional<std::span<const uint8_t>>(*start)
                                    : std::nullopt);
}

}  // namespace

bool frame_start_passes(std::optional<std::span<const uint8_t>> start) {
    if (!start || start->size() < frame_start_size) return true;
    // Bytes 4 to 7 hold the record's identifier; a nonzero one means the section does not start
    // with a CIE.
    if (load_u32(start->data() + 4) != 0) return true;
    // The mask drops the version in byte 8: bytes 01 7A 52 00 load as 0x00527A01 and compare as
    // 0x00527A00. A longer augmentation such as "zPLR" differs in byte 10 and fails.
    return (load_u32(start->data() + 8) & 0xFFFFFF00u) == zr_augmentation;
}

void fail_object_corrupt(const std::string& path) {
    fail(status_file, diagnostic("object file `" + path + "' is corrupt\n"));
}

bool is_input_object_entry(std::string_view entry) {
    // The last dot of the whole word counts, directories included: "a.b.o" gives "o", but
    // "dir.o/x" gives "o/x" and is refused.
    size_t dot = entry.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string_view extension = entry.substr(dot + 1);
    if (extension != "o" && extension != "O") return false;
    return !ends_with_ignoring_case(entry, tmp_object_name);
}

std::optional<FrameCheck> input_frames_outcome(const InputObject& object) {
    if (!object.file_header) return std::nullopt;
    // Without symbol entries there is nothing to look at, and nothing to read.
    if (object.file_header->f_nsyms == 0) return FrameCheck::passes;
    std::optional<SymbolTable> table = read_symbol_table(object.bytes, *object.file_header);
    if (!table) return std::nullopt;
    for (const auto& [index, entry] : table->symbols()) {
        std::optional<std::string_view> name = symbol_name(entry, table->strings);
        // A bad name makes the object unreadable only when it comes before the first failing frame
        // symbol, since that one returns at once.
        if (!name) return std::nullopt;
        if (*name == eh_frame_section_name && !frame_entry_passes(object, entry.n_scnum))
            return FrameCheck::fails;
    }
    return FrameCheck::passes;
}

FrameCheck check_input_frames(const std::vector<std::string>& linker_words,
                              const FrameOutcomes& known_outcomes) {
    // Every input object is examined in command order; the last one decides.
    FrameCheck outcome = FrameCheck::fails;
    for (const std::string& entry : linker_words) {
        if (!is_input_object_entry(entry)) continue;
        if (auto known = known_outcomes.find(entry); known != known_outcomes.end()) {
            outcome = known->second;
            continue;
        }
        InputObject object = open_input_object(entry);
        std::optional<FrameCheck> object_outcome = input_frames_outcome(object);
        // An unreadable object ends the run even when a later one would have decided the outcome.
        if (!object_outcome) fail_object_corrupt(object.path);
        outcome = *object_outcome;
    }
    return outcome;
}

}  // namespace plk
