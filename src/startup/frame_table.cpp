#include "startup/frame_table.hpp"

#include <cstring>

namespace plk {

bool frame_table_has_personality(std::span<const uint8_t> table) {
    uint64_t at = 0;
    while (const FrameRecordStart* record = record_at<FrameRecordStart>(table, at)) {
        if (record->ends_table()) return false;
        // The length counts from behind its own field; the identifier lies inside the record.
        const uint64_t length = record->length;
        if (length < sizeof(record->cie_id) || !fits(table.size(), at + sizeof(ul32), length))
            return false;
        if (record->is_cie()) {
            const uint64_t end = at + sizeof(ul32) + length;
            const uint64_t augmentation = at + cie_augmentation_offset;
            if (augmentation >= end) return false;
            const auto* first = table.data() + augmentation;
            const size_t room = static_cast<size_t>(end - augmentation);
            const void* terminator = std::memchr(first, 0, room);
            if (terminator == nullptr) return false;
            const size_t size =
                static_cast<size_t>(static_cast<const uint8_t*>(terminator) - first);
            if (std::memchr(first, 'P', size) != nullptr) return true;
        }
        at += sizeof(ul32) + length;
    }
    return false;
}

std::optional<std::span<const uint8_t>> linked_frame_table(const LinkerOutput& output,
                                                           uint32_t begin, uint32_t end) {
    if (!output.section_header || begin > end) return std::nullopt;
    const SectionHeader& section = *output.section_header;
    // A section without stored contents holds no table.
    if (section.s_scnptr == 0) return std::nullopt;
    const std::span<const uint8_t> all = output.bytes;
    if (!fits(all.size(), section.s_scnptr, section.s_size)) return std::nullopt;
    if (!fits(section.s_size, begin, end - begin)) return std::nullopt;
    return all.subspan(uint64_t{section.s_scnptr} + begin, end - begin);
}

}  // namespace plk
