#include "startup/startup_choice.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "coff/flavour.hpp"
#include "startup/frame_table.hpp"
#include "support/byte_order.hpp"
#include "support/failure.hpp"

namespace plk {

namespace {

// The bounds of the three tables a module may carry; -1 until a symbol of the name is seen.
struct StartupSymbols {
    uint32_t eh_frame_begin = UINT32_MAX;
    uint32_t eh_frame_end = UINT32_MAX;
    uint32_t first_ctor = UINT32_MAX;
    uint32_t last_ctor = UINT32_MAX;
    uint32_t first_dtor = UINT32_MAX;
    uint32_t last_dtor = UINT32_MAX;
};

// Whether the string-table name at `offset` (inside `strings`) is exactly `wanted`.
bool name_at_is(std::span<const uint8_t> strings, uint32_t offset, std::string_view wanted) {
    return strings.size() - offset > wanted.size() &&
           std::memcmp(strings.data() + offset, wanted.data(), wanted.size()) == 0 &&
           strings[offset + wanted.size()] == 0;
}

}  // namespace

StartupChoice startup_choice_for(const StartupTables& tables, FrameCheck frame_check,
                                 const std::function<bool()>& personality) {
    FrameHandling frames = FrameHandling::none;
    if (tables.frames) {
        // The input objects' first CIEs need not tell: a personality routine anywhere in the
        // linked table means a throw must find the frames, so they are registered.
        frames = frame_check == FrameCheck::passes && !personality() ? FrameHandling::unregistered
                                                                     : FrameHandling::registered;
    }
    StartupChoice choice;
    choice.init_variant = startup_variant_for(frames, tables.constructors);
    choice.fini_variant = startup_variant_for(frames, tables.destructors);
    return choice;
}

StartupChoice choose_startup_variants(const LinkerOutput& output,
                                      const std::function<FrameCheck()>& frame_check) {
    std::optional<SymbolTable> table = read_symbol_table(output.bytes, output.file_header);
    if (!table) fail_linker_output_corrupt();

    StartupSymbols bounds;
    FrameCheck frame_outcome = FrameCheck::fails;
    bool frame_checked = false;
    const std::span<const uint8_t> strings = table->strings;
    // A string-table name has its terminator inside the table exactly when a zero byte lies at
    // or behind its offset: one search from the end checks every name without reading any.
    const auto* last_zero =
        static_cast<const uint8_t*>(::memrchr(strings.data(), 0, strings.size()));
    const size_t last_end =
        last_zero == nullptr ? 0 : static_cast<size_t>(last_zero - strings.data());
    for (const auto& [index, entry] : table->symbols()) {
        // Every name looked for is longer than 8 bytes, so an inline name is none of them and
        // cannot be damaged; a string-table name is checked whatever it is.
        if (entry.n_zeroes() != 0) continue;
        const uint32_t offset = entry.n_offset();
        if (offset < string_table_size_field) continue;  // the empty name
        if (offset >= strings.size() || offset > last_end) fail_linker_output_corrupt();
        const uint8_t first = strings[offset];
        if (first != '_' && first != '.' && first != 'z') continue;
        const uint32_t n_value = entry.n_value;
        const auto is = [&](std::string_view wanted) {
            return name_at_is(strings, offset, wanted);
        };
        // A later symbol of the same name overwrites an earlier one; class and section are not
        // looked at, so an undefined bound counts like a defined one.
        if (is("___EH_FRAME_BEGIN__")) {
            bounds.eh_frame_begin = n_value;
        } else if (is("___EH_FRAME_END__")) {
            bounds.eh_frame_end = n_value;
        } else if (is(eh_frame_section_name)) {
            if (!frame_checked) frame_outcome = frame_check();
            frame_checked = true;
        } else if (is("zorva_first_ctor")) {
            bounds.first_ctor = n_value;
        } else if (is("zorva_last_ctor")) {
            bounds.last_ctor = n_value;
        } else if (is("zorva_first_dtor")) {
            bounds.first_dtor = n_value;
        } else if (is("zorva_last_dtor")) {
            bounds.last_dtor = n_value;
        }
    }

    StartupTables tables;
    tables.frames = bounds.eh_frame_begin != bounds.eh_frame_end;
    tables.constructors = bounds.first_ctor != bounds.last_ctor;
    tables.destructors = bounds.first_dtor != bounds.last_dtor;
    return startup_choice_for(tables, frame_outcome, [&] {
        std::optional<std::span<const uint8_t>> frames =
            linked_frame_table(output, bounds.eh_frame_begin, bounds.eh_frame_end);
        return frames && frame_table_has_personality(*frames);
    });
}

StartupChoice choose_startup_variants(const LinkerOutput& output,
                                      const std::vector<std::string>& linker_words,
                                      const FrameOutcomes& known_outcomes) {
    return choose_startup_variants(
        output, [&] { return check_input_frames(linker_words, known_outcomes); });
}

}  // namespace plk
