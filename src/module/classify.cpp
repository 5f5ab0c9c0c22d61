#include "module/classify.hpp"

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "coff/byte_order.hpp"
#include "driver/failure.hpp"
#include "driver/temp_files.hpp"

namespace plk {
namespace {

constexpr uint32_t consumed_index = 0xFFFFFFFF;
constexpr uint32_t max_references = 65535;
constexpr std::string_view bss_name = ".bss";
constexpr std::string_view global_prefix = "__GLOBAL_$";
// The symbols of the start-up and shutdown code are the module's own business.
constexpr std::array<std::string_view, 6> reserved_names = {
    "zorva_first_ctor", "zorva_last_ctor",     "zorva_first_dtor",
    "zorva_last_dtor",  "___EH_FRAME_BEGIN__", "___EH_FRAME_END__"};

// Field offsets of a stored 18-byte symbol entry.
constexpr size_t n_value_at = 8;
constexpr size_t n_scnum_at = 12;
constexpr size_t n_sclass_at = 16;
constexpr size_t n_numaux_at = 17;

// Field offsets of a stored 10-byte relocation entry.
constexpr size_t r_vaddr_at = 0;
constexpr size_t r_symndx_at = 4;
constexpr size_t r_type_at = 8;

const uint8_t* relocation_bytes(const ObjectImage& image, uint32_t index) {
    return image.relocations.data() + static_cast<size_t>(index) * relocation_entry_size;
}

uint32_t reloc_symndx(const ObjectImage& image, uint32_t index) {
    return load_u32(relocation_bytes(image, index) + r_symndx_at);
}

uint16_t reloc_type(const ObjectImage& image, uint32_t index) {
    return load_u16(relocation_bytes(image, index) + r_type_at);
}

uint32_t reloc_vaddr(const ObjectImage& image, uint32_t index) {
    return load_u32(relocation_bytes(image, index) + r_vaddr_at);
}

void print(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
}

bool begins_with_any(std::string_view name, const std::vector<std::string>& prefixes) {
    for (const std::string& prefix : prefixes) {
        if (name.starts_with(prefix)) return true;
    }
    return false;
}

bool is_reserved(std::string_view name) {
    for (std::string_view reserved : reserved_names) {
        if (name == reserved) return true;
    }
    return false;
}

// The references of the undefined symbols, grouped by symbol: one counting sort instead of a pass
// over all relocations per undefined symbol. Each group holds its r_vaddr values already in the
// order of an unresolved entry's slots (PC-relative ones forward in table order, the others
// backward from the group's end), as little-endian bytes, so that the walk never goes back to the
// relocation table. Only symbols that can be recorded are grouped.
class RelocationsBySymbol {
  public:
    RelocationsBySymbol(const ObjectImage& image) {
        const uint32_t symbol_count = image.symbols.count;
        // Pass over the symbols as the walk goes: undefined, not static. Empty names are grouped
        // too; the walk passes over them, so it does not matter.
        std::vector<uint8_t> candidate(symbol_count, 0);
        bool any = false;
        const uint8_t* entries = image.symbols.entries.data();
        for (uint64_t i = 0; i < symbol_count;) {
            const uint8_t* entry = entries + i * symbol_entry_size;
            if (load_u16(entry + n_scnum_at) == 0 && entry[n_sclass_at] != C_STAT) {
                candidate[i] = 1;
                any = true;
            }
            i += 1u + entry[n_numaux_at];
        }
        group_end_.assign(static_cast<size_t>(symbol_count) + 1, 0);
        if (!any) return;

        const uint8_t* relocs = image.relocations.data();
        const uint32_t reloc_count = image.reloc_count;
        uint32_t grouped = 0;
        for (uint32_t j = 0; j < reloc_count; ++j) {
            uint32_t s = load_u32(relocs + size_t{j} * relocation_entry_size + r_symndx_at);
            if (s < symbol_count && candidate[s]) {
                ++group_end_[s + 1];
                ++grouped;
            }
        }
        for (size_t s = 1; s < group_end_.size(); ++s) group_end_[s] += group_end_[s - 1];
        relative_end_.assign(group_end_.begin(), group_end_.end() - 1);
        std::vector<uint32_t> absolute_begin(group_end_.begin() + 1, group_end_.end());
        offsets_.resize(size_t{grouped} * 4);
        for (uint32_t j = 0; j < reloc_count; ++j) {
            const uint8_t* r = relocs + size_t{j} * relocation_entry_size;
            uint32_t s = load_u32(r + r_symndx_at);
            if (s >= symbol_count || !candidate[s]) continue;
            uint32_t slot =
                load_u16(r + r_type_at) == RELOC_REL32 ? relative_end_[s]++ : --absolute_begin[s];
            store_u32(offsets_.data() + size_t{slot} * 4, load_u32(r + r_vaddr_at));
        }
    }

    uint32_t total(uint32_t symbol) const { return group_end_[symbol + 1] - group_end_[symbol]; }
    uint32_t relative(uint32_t symbol) const {
        return total(symbol) == 0 ? 0 : relative_end_[symbol] - group_end_[symbol];
    }
    // The group's slots, 4 bytes per reference.
    std::span<const uint8_t> slots(uint32_t symbol) const {
        return std::span<const uint8_t>(offsets_).subspan(size_t{group_end_[symbol]} * 4,
                                                          size_t{total(symbol)} * 4);
    }

  private:
    std::vector<uint32_t> group_end_;     // group_end_[s + 1]: end of symbol s's slots
    std::vector<uint32_t> relative_end_;  // end of symbol s's PC-relative slots
    std::vector<uint8_t> offsets_;        // r_vaddr values, grouped by symbol
};

class SymbolWalk {
  public:
    SymbolWalk(const ObjectImage& image, const BuildOptions& options, ExtendedModuleHeader& header,
               OutputFile& output)
        : image_(image), options_(options), header_(header), output_(output) {
        tables_.bss_start = image.section_header.s_size;
        tables_.consumed_symbols.assign(image.symbols.count, 0);
        // Room for every symbol's longest entry, so that large tables are never copied while
        // they grow; pages that stay unused are never touched. (Names that share string-table
        // bytes may still need more; the tables then simply grow.)
        const size_t names_bound =
            size_t{image.symbols.count} * (4 + 8 + 1) + image.symbols.strings.size();
        tables_.export_table.reserve(names_bound);
        tables_.unresolved_table.reserve(names_bound + size_t{image.reloc_count} * 4);
    }

    ModuleTables run() {
        const uint64_t count = image_.symbols.count;
        // The table lies whole inside the image (checked when it was loaded): entries are read
        // in place.
        const uint8_t* entries = image_.symbols.entries.data();
        for (uint64_t i = 0; i < count;) {
            const auto index = static_cast<uint32_t>(i);
            const uint8_t* bytes = entries + i * symbol_entry_size;
            Entry entry{load_u32(bytes + n_value_at),
                        static_cast<int16_t>(load_u16(bytes + n_scnum_at)), bytes[n_sclass_at]};
            std::optional<std::string_view> name = symbol_name_at(bytes, image_.symbols.strings);
            if (!name) {
                output_.abandon();
                fail(status_file,
                     diagnostic(options_.program_name, std::string("linker output file `") +
                                                           tmp_object_name + "' is corrupt\n"));
            }
            visit(index, entry, *name);
            i += 1u + bytes[n_numaux_at];  // auxiliary entries are never symbols
        }
        if (tables_.error_count > 0) {
            output_.abandon();
            end_run(status_symbols);
        }
        return std::move(tables_);
    }

  private:
    // The fields of a symbol entry that the walk uses.
    struct Entry {
        uint32_t n_value;
        int16_t n_scnum;
        uint8_t n_sclass;
    };

    void visit(uint32_t index, const Entry& entry, std::string_view name) {
        // Every .bss section symbol counts, whatever its class: uninitialised data starts at
        // the lowest of them.
        if (name == bss_name && entry.n_value < tables_.bss_start)
            tables_.bss_start = entry.n_value;
        if (name.empty() || entry.n_sclass == C_STAT) return;
        if (entry.n_scnum != 0)
            defined(entry, name);
        else
            undefined(index, name);
    }

    void defined(const Entry& entry, std::string_view name) {
        if (entry.n_sclass != C_EXT) return;
        if (name == "_init") {
            header_.init_offset = static_cast<int32_t>(entry.n_value);
            return;
        }
        if (name == "_fini") {
            header_.fini_offset = static_cast<int32_t>(entry.n_value);
            return;
        }
        if (name.starts_with(global_prefix) || is_reserved(name)) return;
        if (begins_with_any(name, options_.exclude_prefixes)) return;
        if (!options_.export_prefixes.empty() && !begins_with_any(name, options_.export_prefixes))
            return;
        export_symbol(entry.n_value, name);
    }

    void export_symbol(uint32_t offset, std::string_view name) {
        if (options_.legacy_mode && header_.export_count >= 1) {
            print(stderr, diagnostic(options_.program_name, "multiple symbols with same prefix: `" +
                                                                std::string(name) + "'\n"));
            ++tables_.error_count;
        }
        ++header_.export_count;
        std::vector<uint8_t>& table = tables_.export_table;
        append_u32(table, offset);
        table.insert(table.end(), name.begin(), name.end());
        table.push_back(0);
        if (options_.verbose) print(stdout, "export: `" + std::string(name) + "'\n");
    }

    void undefined(uint32_t index, std::string_view name) {
        if (image_.reloc_count == 0) return;
        if (!groups_) groups_.emplace(image_);
        const uint32_t total = groups_->total(index);
        if (total == 0) return;
        const uint32_t relative = groups_->relative(index);
        const uint32_t absolute = total - relative;
        ++header_.unresolved_count;
        if (!options_.allow_unresolved) {
            print(stderr, diagnostic(options_.program_name,
                                     "unresolved symbol `" + std::string(name) + "'\n"));
            ++tables_.error_count;
            return;
        }
        if (absolute > max_references || relative > max_references) {
            output_.abandon();
            fail(status_fatal,
                 diagnostic(options_.program_name,
                            "FATAL ERROR: too many relocations for unresolved symbol `" +
                                std::string(name) + "'\n"));
        }
        std::vector<uint8_t>& table = tables_.unresolved_table;
        append_u16(table, static_cast<uint16_t>(relative));
        append_u16(table, static_cast<uint16_t>(absolute));
        table.insert(table.end(), name.begin(), name.end());
        table.push_back(0);
        std::span<const uint8_t> slots = groups_->slots(index);
        table.insert(table.end(), slots.begin(), slots.end());
        tables_.consumed_symbols[index] = 1;
        if (options_.verbose) {
            print(stdout, "unresolved: `" + std::string(name) + "' (" + std::to_string(total) +
                              " references)\n");
        }
    }

    const ObjectImage& image_;
    const BuildOptions& options_;
    ExtendedModuleHeader& header_;
    OutputFile& output_;
    ModuleTables tables_;
    std::optional<RelocationsBySymbol> groups_;
};

}  // namespace

ModuleTables classify_symbols(const ObjectImage& image, const BuildOptions& options,
                              ExtendedModuleHeader& header, OutputFile& output) {
    return SymbolWalk(image, options, header, output).run();
}

bool keeps_relocation(const ObjectImage& image, const ModuleTables& tables, uint32_t index) {
    if (reloc_type(image, index) == RELOC_REL32) return false;
    uint32_t s = reloc_symndx(image, index);
    if (s == consumed_index) return false;
    return !(s < tables.consumed_symbols.size() && tables.consumed_symbols[s]);
}

uint32_t relocation_offset(const ObjectImage& image, uint32_t index) {
    return reloc_vaddr(image, index);
}

uint32_t count_kept_relocations(const ObjectImage& image, const ModuleTables& tables) {
    return static_cast<uint32_t>(kept_relocation_list(image, tables).size() / 4);
}

std::vector<uint8_t> kept_relocation_list(const ObjectImage& image, const ModuleTables& tables) {
    const uint8_t* relocs = image.relocations.data();
    const uint32_t count = image.reloc_count;
    const uint32_t symbol_count = static_cast<uint32_t>(tables.consumed_symbols.size());
    // One more, never consumed, entry stands for indexes outside the table: the test per
    // relocation needs no branch (which symbols are consumed follows no pattern).
    std::vector<uint8_t> consumed(tables.consumed_symbols);
    consumed.push_back(0);
    std::vector<uint8_t> list(size_t{count} * 4 + 4);
    size_t used = 0;
    for (uint32_t j = 0; j < count; ++j) {
        const uint8_t* r = relocs + size_t{j} * relocation_entry_size;
        uint32_t s = load_u32(r + r_symndx_at);
        uint32_t symbol = s < symbol_count ? s : symbol_count;
        bool keep = (load_u16(r + r_type_at) != RELOC_REL32) & (s != consumed_index) &
                    (consumed[symbol] == 0);
        // r_vaddr is stored little-endian, as the list wants it; a dropped one is overwritten.
        std::memcpy(list.data() + used, r + r_vaddr_at, 4);
        used += keep ? 4 : 0;
    }
    list.resize(used);
    return list;
}

}  // namespace plk
