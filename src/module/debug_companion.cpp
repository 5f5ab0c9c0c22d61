#include "module/debug_companion.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

#include "coff/debug_sections.hpp"
#include "coff/flavour.hpp"
#include "module/elf_records.hpp"
#include "support/byte_order.hpp"
#include "support/failure.hpp"

namespace plk {
namespace {

constexpr std::string_view frame_begin_name = "___EH_FRAME_BEGIN__";
constexpr std::string_view frame_end_name = "___EH_FRAME_END__";
// i386 COFF puts an underscore in front of every C name; ELF names carry none.
constexpr char coff_name_prefix = '_';
// n_type's derived-type bits say "function".
constexpr uint16_t coff_derived_type_mask = 0x30;
constexpr uint16_t coff_function_type = 0x20;

// One section of the companion: its header fields and, for stored ones, the bytes.
struct Section {
    std::string name;
    uint32_t type = elf::section_null;
    uint32_t flags = 0;
    uint32_t address = 0;
    uint32_t size = 0;
    uint32_t align = 1;
    uint32_t link = 0;
    uint32_t info = 0;
    uint32_t entry_size = 0;
    std::vector<uint8_t> bytes;
};

// A symbol of the module's section, as the companion names it.
struct NamedSymbol {
    std::string name;
    uint32_t value = 0;
    bool global = false;
    bool function = false;
    bool absolute = false;
};

// Where the module's section is cut into the companion's allocated sections: code and data up
// to the frame table, the frame table, what follows it.
struct SectionCuts {
    bool frame_table = false;
    uint32_t frame_begin = 0;
    uint32_t frame_end = 0;
};

std::vector<NamedSymbol> section_symbols(const ObjectImage& image) {
    std::vector<NamedSymbol> symbols;
    for (const auto& [index, entry] : image.symbols.symbols()) {
        if (!entry.is_external() && !entry.is_static()) continue;
        const bool in_section = entry.n_scnum == 1;
        if (!in_section && !entry.is_absolute()) continue;
        const std::optional<std::string_view> name = symbol_name(image.symbols, index);
        // Section symbols and the assembler's own labels begin with a dot.
        if (!name || name->empty() || name->front() == '.') continue;
        NamedSymbol symbol;
        symbol.name = std::string(name->front() == coff_name_prefix ? name->substr(1) : *name);
        if (symbol.name.empty()) continue;
        symbol.value = entry.n_value;
        symbol.global = entry.is_external();
        symbol.function = (entry.n_type & coff_derived_type_mask) == coff_function_type;
        symbol.absolute = !in_section;
        symbols.push_back(std::move(symbol));
    }
    return symbols;
}

SectionCuts cut_section(const ObjectImage& image) {
    std::optional<uint32_t> begin;
    std::optional<uint32_t> end;
    for (const auto& [index, entry] : image.symbols.symbols()) {
        if (!entry.is_external() || entry.n_scnum != 1) continue;
        const std::optional<std::string_view> name = symbol_name(image.symbols, index);
        if (name == frame_begin_name) begin = entry.n_value;
        if (name == frame_end_name) end = entry.n_value;
    }
    SectionCuts cuts;
    if (begin && end && *begin < *end && *end <= image.section_bytes.size()) {
        cuts.frame_table = true;
        cuts.frame_begin = *begin;
        cuts.frame_end = *end;
    }
    return cuts;
}

// The linker output's debugging sections with every relocated field holding its final value:
// the PE flavour keeps only the addend relative to the symbol, to which the symbol's value (an
// offset into the module's section, or into a debugging section) is added; classic output holds
// final values already.
std::vector<Section> relocated_debug_sections(const ObjectImage& image,
                                              const SymbolRecords& records) {
    const bool pe = section_flavour(image.section_header) == LinkerFlavour::pe;
    std::vector<Section> sections;
    for (const DebugSection& debug : read_debug_sections(image)) {
        Section section;
        section.name = debug.name;
        section.type = elf::section_progbits;
        // What is stored: a section without contents in the file holds nothing worth a buffer.
        section.bytes.assign(debug.contents.begin(), debug.contents.end());
        section.size = static_cast<uint32_t>(section.bytes.size());
        if (pe) {
            for (const RelocationEntry& relocation : debug.relocations) {
                const uint16_t type = relocation.r_type;
                if (type != RELOC_ADDR32 && type != RELOC_SECREL32)
                    fail_linker_output("has a relocation of unsupported type " +
                                       std::to_string(type) + " in `" + debug.name + "'");
                if (!fits(section.bytes.size(), relocation.r_vaddr, 4))
                    fail_linker_output_corrupt();
                const SymbolRecords::Record record = records[relocation.r_symndx];
                if (!SymbolRecords::is_symbol(record)) fail_linker_output_corrupt();
                if (!SymbolRecords::is_defined(record)) continue;
                uint8_t* field = section.bytes.data() + relocation.r_vaddr;
                store_u32(field, load_u32(field) + SymbolRecords::value(record));
            }
        }
        sections.push_back(std::move(section));
    }
    return sections;
}

// The string table of a name list: a zero byte first, then each name with its terminator.
class StringTable {
  public:
    uint32_t add(const std::string& name) {
        const uint32_t at = static_cast<uint32_t>(bytes_.size());
        bytes_.insert(bytes_.end(), name.begin(), name.end());
        bytes_.push_back(0);
        return at;
    }
    std::vector<uint8_t> take() { return std::move(bytes_); }

  private:
    std::vector<uint8_t> bytes_{0};
};

// The symbol table and its strings: locals first, as ELF requires; each symbol in the allocated
// section that holds it, a function's size reaching to the next symbol's start.
std::pair<Section, Section> symbol_sections(const ObjectImage& image, const SectionCuts& cuts,
                                            const std::vector<uint16_t>& placed_in) {
    std::vector<NamedSymbol> symbols = section_symbols(image);
    std::stable_partition(symbols.begin(), symbols.end(),
                          [](const NamedSymbol& symbol) { return !symbol.global; });
    // Every start in the section, section symbols included (they mark where data begins).
    std::vector<uint32_t> starts;
    for (const auto& [index, entry] : image.symbols.symbols())
        if (entry.n_scnum == 1) starts.push_back(entry.n_value);
    const uint32_t section_size = image.section_header.s_size;
    starts.push_back(cuts.frame_table ? cuts.frame_begin : section_size);
    if (cuts.frame_table) starts.push_back(cuts.frame_end);
    starts.push_back(section_size);
    std::sort(starts.begin(), starts.end());

    Section symtab;
    symtab.name = ".symtab";
    symtab.type = elf::section_symtab;
    symtab.align = 4;
    symtab.entry_size = sizeof(elf::Symbol);
    StringTable names;
    append_record(symtab.bytes, elf::Symbol{});
    uint32_t locals = 1;
    for (const NamedSymbol& symbol : symbols) {
        elf::Symbol record{};
        record.st_name = names.add(symbol.name);
        record.st_value = symbol.value;
        if (symbol.function && !symbol.absolute) {
            const auto next = std::upper_bound(starts.begin(), starts.end(), symbol.value);
            if (next != starts.end()) record.st_size = *next - symbol.value;
        }
        record.st_info = elf::symbol_info(symbol.global ? elf::bind_global : elf::bind_local,
                                          symbol.function ? elf::type_func : elf::type_object);
        if (symbol.absolute) {
            record.st_shndx = elf::section_index_absolute;
        } else {
            const uint32_t cut = !cuts.frame_table || symbol.value < cuts.frame_begin ? 0
                                 : symbol.value < cuts.frame_end                      ? 1
                                                                                      : 2;
            record.st_shndx = placed_in[std::min<size_t>(cut, placed_in.size() - 1)];
        }
        append_record(symtab.bytes, record);
        if (!symbol.global) ++locals;
    }
    symtab.size = static_cast<uint32_t>(symtab.bytes.size());
    symtab.info = locals;
    Section strtab;
    strtab.name = ".strtab";
    strtab.type = elf::section_strtab;
    strtab.bytes = names.take();
    strtab.size = static_cast<uint32_t>(strtab.bytes.size());
    return {std::move(symtab), std::move(strtab)};
}

Section allocated(const char* name, uint32_t type, uint32_t flags, uint32_t begin, uint32_t end) {
    Section section;
    section.name = name;
    section.type = type;
    section.flags = elf::flag_alloc | flags;
    section.address = begin;
    section.size = end - begin;
    section.align = type == elf::section_progbits ? 4 : 16;
    return section;
}

void align_to(std::vector<uint8_t>& bytes, uint32_t align) {
    while (bytes.size() % align != 0) bytes.push_back(0);
}

}  // namespace

std::string debug_companion_path(const std::string& module_path) {
    return module_path + ".debug";
}

std::vector<uint8_t> debug_companion(const ObjectImage& image, const SymbolRecords& records,
                                     const FieldShape& shape) {
    const uint32_t section_size = image.section_header.s_size;
    const SectionCuts cuts = cut_section(image);
    // Index 0 is the null section; the module's section follows as one to three sections, whose
    // indexes the symbols take.
    std::vector<Section> sections(1);
    std::vector<uint16_t> placed_in;
    const uint32_t code_flags = elf::flag_exec | elf::flag_write;
    if (!cuts.frame_table) {
        sections.push_back(allocated(".text", elf::section_nobits, code_flags, 0, section_size));
        placed_in.push_back(1);
    } else {
        sections.push_back(
            allocated(".text", elf::section_nobits, code_flags, 0, cuts.frame_begin));
        // The frame table as the module stores it: debuggers unwind through the module with it.
        Section frames =
            allocated(".eh_frame", elf::section_progbits, 0, cuts.frame_begin, cuts.frame_end);
        frames.bytes.resize(frames.size);
        copy_shaped(image.section_bytes, shape, cuts.frame_begin, frames.bytes);
        sections.push_back(std::move(frames));
        sections.push_back(
            allocated(".data", elf::section_nobits, elf::flag_write, cuts.frame_end, section_size));
        placed_in = {1, 2, 3};
    }
    for (Section& debug : relocated_debug_sections(image, records))
        sections.push_back(std::move(debug));
    auto [symtab, strtab] = symbol_sections(image, cuts, placed_in);
    symtab.link = static_cast<uint32_t>(sections.size() + 1);
    sections.push_back(std::move(symtab));
    sections.push_back(std::move(strtab));
    Section names;
    names.name = ".shstrtab";
    names.type = elf::section_strtab;
    sections.push_back(std::move(names));

    StringTable section_names;
    std::vector<uint32_t> name_at;
    for (const Section& section : sections)
        name_at.push_back(section.type == elf::section_null ? 0 : section_names.add(section.name));
    sections.back().bytes = section_names.take();
    sections.back().size = static_cast<uint32_t>(sections.back().bytes.size());

    // ELF32 numbers sections in 16 bits below the reserved indexes, and places them in 32 bits.
    constexpr size_t most_sections = 0xFF00;
    if (sections.size() >= most_sections)
        fail_linker_output("has too many debugging sections for a debug companion");
    std::vector<uint8_t> file(sizeof(elf::FileHeader), 0);
    std::vector<uint32_t> offset_of(sections.size(), 0);
    for (size_t i = 1; i < sections.size(); ++i) {
        if (sections[i].type == elf::section_nobits) continue;
        align_to(file, sections[i].align);
        offset_of[i] = static_cast<uint32_t>(file.size());
        file.insert(file.end(), sections[i].bytes.begin(), sections[i].bytes.end());
    }
    align_to(file, 4);
    if (file.size() + sections.size() * sizeof(elf::SectionHeader) > UINT32_MAX)
        fail_linker_output("has debugging sections too large for a debug companion");
    elf::FileHeader header{};
    std::copy(elf::magic.begin(), elf::magic.end(), header.e_ident.begin());
    header.e_ident[4] = elf::class_32;
    header.e_ident[5] = elf::data_little_endian;
    header.e_ident[6] = elf::current_version;
    header.e_type = elf::type_executable;
    header.e_machine = elf::machine_i386;
    header.e_version = elf::current_version;
    header.e_shoff = static_cast<uint32_t>(file.size());
    header.e_ehsize = sizeof(elf::FileHeader);
    header.e_shentsize = sizeof(elf::SectionHeader);
    header.e_shnum = static_cast<uint16_t>(sections.size());
    header.e_shstrndx = static_cast<uint16_t>(sections.size() - 1);
    std::copy_n(reinterpret_cast<const uint8_t*>(&header), sizeof header, file.begin());
    for (size_t i = 0; i < sections.size(); ++i) {
        const Section& section = sections[i];
        elf::SectionHeader record{};
        if (section.type != elf::section_null) {
            record.sh_name = name_at[i];
            record.sh_type = section.type;
            record.sh_flags = section.flags;
            record.sh_addr = section.address;
            record.sh_offset = offset_of[i];
            record.sh_size = section.size;
            record.sh_link = section.link;
            record.sh_info = section.info;
            record.sh_addralign = section.align;
            record.sh_entsize = section.entry_size;
        }
        append_record(file, record);
    }
    return file;
}

}  // namespace plk
