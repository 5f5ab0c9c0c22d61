#include "coff/startup_selection.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "coff/flavour.hpp"
#include "coff/frame_table.hpp"
#include "coff/input_object.hpp"
#include "support/byte_order.hpp"
#include "support/failure.hpp"
#include "support/ignoring_case.hpp"
#include "support/temp_files.hpp"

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

constexpr std::string_view eh_frame_section_name = ".eh_frame";
constexpr size_t frame_start_size = 12;
// Bytes 8..11 of the first CIE read as one u32 with the version byte cleared: "zR" and its end.
constexpr uint32_t zr_augmentation = 0x00527A00;

[[noreturn]] void fail_object_corrupt(const std::string& path) {
    fail(status_file, diagnostic("object file `" + path + "' is corrupt\n"));
}

// Whether the string-table name at `offset` (inside `strings`) is exactly `wanted`.
bool name_at_is(std::span<const uint8_t> strings, uint32_t offset, std::string_view wanted) {
    return strings.size() - offset > wanted.size() &&
           std::memcmp(strings.data() + offset, wanted.data(), wanted.size()) == 0 &&
           strings[offset + wanted.size()] == 0;
}

// One ".eh_frame" entry: passes unless its section starts with a CIE (identifier 0) whose
// augmentation is something other than "zR".
bool frame_entry_passes(const InputObject& object, int16_t section_number) {
    std::optional<std::vector<uint8_t>> start =
        read_section_start(object, section_number, frame_start_size);
    if (!start) return true;
    if (load_u32(start->data() + 4) != 0) return true;
    return (load_u32(start->data() + 8) & 0xFFFFFF00u) == zr_augmentation;
}

}  // namespace

bool is_input_object_entry(std::string_view entry) {
    size_t dot = entry.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string_view extension = entry.substr(dot + 1);
    if (extension != "o" && extension != "O") return false;
    return !ends_with_ignoring_case(entry, tmp_object_name);
}

std::optional<int> input_frames_outcome(const InputObject& object) {
    if (!object.file_header) return std::nullopt;
    // Without symbol entries there is nothing to look at, and nothing to read.
    if (object.file_header->f_nsyms == 0) return 1;
    std::optional<SymbolTable> table = read_symbol_table(object.bytes, *object.file_header);
    if (!table) return std::nullopt;
    for (const auto& [index, entry] : table->symbols()) {
        std::optional<std::string_view> name = symbol_name(entry, table->strings);
        if (!name) return std::nullopt;
        if (*name == eh_frame_section_name && !frame_entry_passes(object, entry.n_scnum)) return 0;
    }
    return 1;
}

StartupChoice startup_choice_for(const StartupTables& tables, int zr_frames,
                                 const std::function<bool()>& personality) {
    int base = 0;
    if (tables.frames) {
        // The input objects' first CIEs need not tell: a personality routine anywhere in the
        // linked table means a throw must find the frames, so they are registered.
        if (zr_frames != 0 && personality()) zr_frames = 0;
        base = zr_frames ? 4 : 2;
    }
    StartupChoice choice;
    choice.init_variant = base + (tables.constructors ? 1 : 0);
    choice.fini_variant = base + (tables.destructors ? 1 : 0);
    return choice;
}

StartupChoice choose_startup_variants(const LinkerOutput& output,
                                      const std::function<int()>& frame_check) {
    std::optional<SymbolTable> table = read_symbol_table(output.bytes, output.file_header);
    if (!table) fail_linker_output_corrupt();

    StartupSymbols bounds;
    int zr_frames = 0;
    std::optional<int> frame_outcome;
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
            if (!frame_outcome) frame_outcome = frame_check();
            zr_frames = *frame_outcome;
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
    return startup_choice_for(tables, zr_frames, [&] {
        std::optional<std::span<const uint8_t>> frames =
            linked_frame_table(output, bounds.eh_frame_begin, bounds.eh_frame_end);
        return frames && frame_table_has_personality(*frames);
    });
}

StartupChoice choose_startup_variants(const LinkerOutput& output,
                                      const std::vector<std::string>& linker_words,
                                      const std::map<std::string, int>& known_outcomes) {
    return choose_startup_variants(
        output, [&] { return check_input_frames(linker_words, known_outcomes); });
}

int check_input_frames(const std::vector<std::string>& linker_words,
                       const std::map<std::string, int>& known_outcomes) {
    // Every input object is examined in command order; the last one decides.
    int outcome = 0;
    for (const std::string& entry : linker_words) {
        if (!is_input_object_entry(entry)) continue;
        if (auto known = known_outcomes.find(entry); known != known_outcomes.end()) {
            outcome = known->second;
            continue;
        }
        InputObject object = open_input_object(entry);
        std::optional<int> object_outcome = input_frames_outcome(object);
        if (!object_outcome) fail_object_corrupt(object.path);
        outcome = *object_outcome;
    }
    return outcome;
}

}  // namespace plk
