#include "tools/assembler_names.hpp"

#include <array>

namespace plk {
namespace {

bool plain_character(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '.' || c == '$';
}

// The sections that the assembler, the cross compiler and the linker give i386 COFF objects.
constexpr std::array<std::string_view, 21> section_stems = {
    "text",  "data",  "bss",   "rdata", "eh_frame", "ctors", "dtors",
    "drectve", "idata", "edata", "pdata", "xdata", "tls", "CRT",
    "rsrc", "reloc", "stab", "stabstr", "gcc_except_table", "init", "fini"};

}  // namespace

bool plain_assembler_name(std::string_view name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (unsigned char c : name)
        if (!plain_character(c)) return false;
    return true;
}

bool quotable_assembler_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (c == '"' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    return true;
}

bool section_like_name(std::string_view name) {
    if (name.size() < 2 || name[0] != '.') return false;
    // The stem ends at a '$' (grouped sections) or a '.' (".ctors.65535", ".text.unlikely").
    const size_t end = name.find_first_of("$.", 1);
    const std::string_view stem = name.substr(1, end == std::string_view::npos ? end : end - 1);
    for (std::string_view section : section_stems)
        if (stem == section) return true;
    return false;
}

std::string assembler_name(std::string_view name) {
    if (plain_assembler_name(name)) return std::string(name);
    std::string quoted;
    quoted.reserve(name.size() + 2);
    quoted.push_back('"');
    quoted.append(name);
    quoted.push_back('"');
    return quoted;
}

}  // namespace plk
