// Which kind of linker wrote a linker output. The PE flavour of the GNU linker keeps, in each
// relocated field, only the addend relative to the symbol its relocation names, and leaves
// PC-relative references between objects unresolved; the classic COFF linker leaves fields that
// already hold section offsets, which is what a module stores.
#pragma once

#include <cstdint>

#include "coff/coff_records.hpp"
#include "coff/object_image.hpp"

namespace plk {

enum class LinkerFlavour { classic, pe };

// The PE flavour's section flags carry memory-access bits and an alignment nibble; classic
// sections carry neither. The relocation-count extension bit belongs to both and decides nothing.
inline constexpr uint32_t pe_section_flag_bits = 0xE0F00000;

inline LinkerFlavour section_flavour(const SectionHeader& section) {
    return (section.s_flags & pe_section_flag_bits) != 0 ? LinkerFlavour::pe
                                                         : LinkerFlavour::classic;
}

// A linker output's flavour, from its section header; classic when it has none (the loading
// then finds it corrupt).
inline LinkerFlavour linker_output_flavour(const LinkerOutput& output) {
    return output.section_header ? section_flavour(*output.section_header) : LinkerFlavour::classic;
}

}  // namespace plk
