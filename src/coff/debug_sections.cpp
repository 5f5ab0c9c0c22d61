#include "coff/debug_sections.hpp"

#include <charconv>
#include <cstring>
#include <utility>

#include "support/byte_order.hpp"

namespace plk {
namespace {

const SectionHeader* section_header_at(std::span<const uint8_t> file, const FileHeader& header,
                                       uint32_t index) {
    return record_at<SectionHeader>(
        file, file_header_size + uint64_t{header.f_opthdr} + uint64_t{index} * section_header_size);
}

// The string table of a file whose symbol table may be damaged: empty when it cannot be found.
std::span<const uint8_t> string_table(std::span<const uint8_t> file, const FileHeader& header) {
    std::optional<SymbolTable> table = read_symbol_table(file, header);
    return table ? table->strings : std::span<const uint8_t>();
}

}  // namespace

bool is_debugging_section_name(std::string_view name) {
    return name.starts_with(".debug");
}

std::optional<std::string> section_name(const SectionHeader& section,
                                        std::span<const uint8_t> strings) {
    const char* inline_name = reinterpret_cast<const char*>(section.s_name.data());
    const size_t inline_length = strnlen(inline_name, section.s_name.size());
    if (inline_length == 0 || inline_name[0] != '/') return std::string(inline_name, inline_length);
    uint32_t offset = 0;
    const auto [end, error] = std::from_chars(inline_name + 1, inline_name + inline_length, offset);
    if (error != std::errc() || end != inline_name + inline_length) return std::nullopt;
    if (offset < string_table_size_field || offset >= strings.size()) return std::nullopt;
    const uint8_t* begin = strings.data() + offset;
    const void* terminator = std::memchr(begin, 0, strings.size() - offset);
    if (terminator == nullptr) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(begin),
                       static_cast<const uint8_t*>(terminator) - begin);
}

bool only_debugging_sections_follow(const LinkerOutput& output) {
    const std::span<const uint8_t> file = std::as_const(output.bytes);
    const std::span<const uint8_t> strings = string_table(file, output.file_header);
    for (uint32_t index = 1; index < output.file_header.f_nscns; ++index) {
        const SectionHeader* section = section_header_at(file, output.file_header, index);
        if (section == nullptr) return false;
        const std::optional<std::string> name = section_name(*section, strings);
        if (!name || !is_debugging_section_name(*name)) return false;
    }
    return true;
}

std::vector<DebugSection> read_debug_sections(const ObjectImage& image) {
    const std::span<const uint8_t> file = std::as_const(image.bytes);
    std::vector<DebugSection> sections;
    for (uint32_t index = 1; index < image.file_header.f_nscns; ++index) {
        const SectionHeader* header = section_header_at(file, image.file_header, index);
        if (header == nullptr) fail_linker_output_corrupt();
        const std::optional<std::string> name = section_name(*header, image.symbols.strings);
        if (!name) fail_linker_output_corrupt();
        if (!is_debugging_section_name(*name)) continue;
        DebugSection section;
        section.name = *name;
        if (header->s_scnptr != 0) {
            if (!fits(file.size(), header->s_scnptr, header->s_size)) fail_linker_output_corrupt();
            section.contents = file.subspan(header->s_scnptr, header->s_size);
        }
        uint32_t count = 0;
        section.relocations = section_relocations(file, *header, count);
        sections.push_back(std::move(section));
    }
    return sections;
}

}  // namespace plk
