// The exception frame table of a linker output: its records, as far as the start-up choice needs
// them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "coff/object_image.hpp"
#include "support/byte_order.hpp"

namespace plk {

// The start of every record of the table: its length (the bytes behind this field) and its CIE
// identifier, 0 for a CIE and the distance back to its CIE for an FDE.
struct FrameRecordStart {
    ul32 length;
    ul32 cie_id;

    // A length of 0 ends the table for the unwinder; 0xFFFFFFFF announces a 64-bit length, which
    // no 32-bit table holds.
    bool ends_table() const { return length == 0 || length == 0xFFFFFFFFu; }
    bool is_cie() const { return cie_id == 0; }
};
static_assert(sizeof(FrameRecordStart) == 8 && StoredRecord<FrameRecordStart>);

// A CIE's version byte follows its identifier; its augmentation string follows the version.
inline constexpr size_t cie_augmentation_offset = sizeof(FrameRecordStart) + 1;

// Whether a CIE of `table` names a personality routine (a 'P' in its augmentation): code with
// handlers or cleanups, whose frames the unwinder must find. The reading stops at a record that
// ends the table, at one that runs past it, and at a CIE whose augmentation has no end inside its
// record; what was read until then decides.
bool frame_table_has_personality(std::span<const uint8_t> table);

// The frame table of the output's one section, between the values of its bound symbols; nothing
// when the bounds do not lie inside the section's stored bytes in that order.
std::optional<std::span<const uint8_t>> linked_frame_table(const LinkerOutput& output,
                                                           uint32_t begin, uint32_t end);

}  // namespace plk
