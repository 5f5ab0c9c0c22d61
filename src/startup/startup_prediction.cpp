#include "startup/startup_prediction.hpp"

#include <charconv>
#include <cstring>
#include <string_view>

#include "coff/flavour.hpp"
#include "coff/input_object.hpp"
#include "startup/frame_check.hpp"
#include "startup/frame_table.hpp"

namespace plk {
namespace {

// What one input object brings to the tables, or nothing when it cannot be parsed.
struct ObjectTables {
    StartupTables tables;
    bool frame_symbol = false;  // a symbol named ".eh_frame": the frame check will run
    bool personality = false;   // a CIE of its frame sections names a personality routine
    bool pe = false;
    FrameCheck frame_outcome = FrameCheck::fails;
};

// The section's name: inline (up to 8 bytes), or "/" and the decimal offset of a long name in
// the string table.
std::optional<std::string_view> section_name(const SectionHeader& section,
                                             const std::optional<SymbolTable>& symbols) {
    const auto* bytes = reinterpret_cast<const char*>(section.s_name.data());
    if (bytes[0] != '/') {
        const void* end = std::memchr(bytes, 0, section.s_name.size());
        return std::string_view(
            bytes, end ? static_cast<size_t>(static_cast<const char*>(end) - bytes) : 8);
    }
    uint32_t offset = 0;
    const auto digits_end = static_cast<const char*>(std::memchr(bytes, 0, 8));
    const char* last = digits_end ? digits_end : bytes + 8;
    const auto [end, error] = std::from_chars(bytes + 1, last, offset);
    if (error != std::errc() || end != last || !symbols) return std::nullopt;
    SymbolEntry long_name{};
    store_u32(long_name.n_name.data() + 4, offset);
    return symbol_name(long_name, symbols->strings);
}

bool is_table_section(std::string_view name, std::string_view table) {
    // The script's patterns: NAME, NAME without its final s (.ctor), and NAME.* sorted.
    return name == table || name == table.substr(0, table.size() - 1) ||
           (name.size() > table.size() && name.starts_with(table) && name[table.size()] == '.');
}

std::optional<ObjectTables> object_tables(const InputObject& object) {
    if (!object.file_header) return std::nullopt;
    const FileHeader& header = *object.file_header;
    std::optional<SymbolTable> symbols;
    if (header.f_nsyms != 0) {
        symbols = read_symbol_table(object.bytes, header);
        if (!symbols) return std::nullopt;
    }
    ObjectTables found;
    const uint64_t headers_at = file_header_size + uint64_t{header.f_opthdr};
    for (uint32_t k = 0; k < header.f_nscns; ++k) {
        const SectionHeader* section =
            record_at<SectionHeader>(object.bytes, headers_at + uint64_t{k} * section_header_size);
        if (section == nullptr) return std::nullopt;
        found.pe = found.pe || section_flavour(*section) == LinkerFlavour::pe;
        const std::optional<std::string_view> name = section_name(*section, symbols);
        if (!name) return std::nullopt;
        if (section->s_size == 0) continue;
        if (is_table_section(*name, ".ctors")) found.tables.constructors = true;
        if (is_table_section(*name, ".dtors")) found.tables.destructors = true;
        if (*name == ".eh_frame" || name->starts_with(".eh_frame$")) {
            found.tables.frames = true;
            // Its records as the linked table will hold them (relocations aside, which the
            // CIEs' augmentation strings do not have).
            if (section->s_scnptr != 0 &&
                fits(object.bytes.size(), section->s_scnptr, section->s_size))
                found.personality =
                    found.personality ||
                    frame_table_has_personality(std::span<const uint8_t>(object.bytes)
                                                    .subspan(section->s_scnptr, section->s_size));
        }
    }
    if (symbols) {
        for (const auto& [index, entry] : symbols->symbols()) {
            const std::optional<std::string_view> name = symbol_name(entry, symbols->strings);
            if (!name) return std::nullopt;
            if (*name == ".eh_frame") found.frame_symbol = true;
        }
    }
    const std::optional<FrameCheck> outcome = input_frames_outcome(object);
    if (!outcome) return std::nullopt;
    found.frame_outcome = *outcome;
    return found;
}

}  // namespace

StartupPrediction predict_startup_choice(const std::vector<std::string>& linker_words) {
    StartupPrediction prediction;
    StartupTables tables;
    bool frame_symbol = false;
    bool personality = false;
    FrameCheck frame_check = FrameCheck::fails;
    for (const std::string& word : linker_words) {
        if (!is_input_object_entry(word)) continue;
        const std::optional<InputObject> object = read_input_object(word);
        if (!object) return {};
        const std::optional<ObjectTables> found = object_tables(*object);
        if (!found) return {};
        tables.frames = tables.frames || found->tables.frames;
        tables.constructors = tables.constructors || found->tables.constructors;
        tables.destructors = tables.destructors || found->tables.destructors;
        frame_symbol = frame_symbol || found->frame_symbol;
        personality = personality || found->personality;
        prediction.pe = prediction.pe || found->pe;
        // The last object examined decides, as in the frame check.
        frame_check = found->frame_outcome;
        prediction.frame_outcomes[word] = found->frame_outcome;
    }
    // The check runs only when the output holds a ".eh_frame" symbol.
    if (!frame_symbol) frame_check = FrameCheck::fails;
    prediction.choice = startup_choice_for(tables, frame_check, [&] { return personality; });
    return prediction;
}

}  // namespace plk
