#include "module/classify.hpp"

#include <array>
#include <cstdio>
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

// The relocation entries grouped by the symbol they refer to, in table order within a group:
// one counting sort instead of a pass over all relocations per undefined symbol.
class RelocationsBySymbol {
  public:
    RelocationsBySymbol(const ObjectImage& image, uint32_t symbol_count) {
        group_end_.assign(static_cast<size_t>(symbol_count) + 1, 0);
        uint32_t grouped = 0;
        for (uint32_t j = 0; j < image.reloc_count; ++j) {
            uint32_t s = reloc_symndx(image, j);
            if (s < symbol_count) {
                ++group_end_[s + 1];
                ++grouped;
            }
        }
        for (size_t s = 1; s < group_end_.size(); ++s) group_end_[s] += group_end_[s - 1];
        // Filling from the back keeps the table order inside each group.
        std::vector<uint32_t> cursor(group_end_.begin() + 1, group_end_.end());
        entries_.resize(grouped);
        for (uint32_t j = image.reloc_count; j-- > 0;) {
            uint32_t s = reloc_symndx(image, j);
            if (s < symbol_count) entries_[--cursor[s]] = j;
        }
    }

    std::span<const uint32_t> of(uint32_t symbol) const {
        return std::span<const uint32_t>(entries_).subspan(
            group_end_[symbol], group_end_[symbol + 1] - group_end_[symbol]);
    }

  private:
    std::vector<uint32_t> group_end_;  // group_end_[s + 1]: end of symbol s's entries
    std::vector<uint32_t> entries_;    // relocation indexes, grouped by symbol
};

class SymbolWalk {
  public:
    SymbolWalk(const ObjectImage& image, const BuildOptions& options, ExtendedModuleHeader& header,
               OutputFile& output)
        : image_(image), options_(options), header_(header), output_(output) {
        tables_.bss_start = image.section_header.s_size;
        tables_.consumed_symbols.assign(image.symbols.count, false);
    }

    ModuleTables run() {
        const uint64_t count = image_.symbols.count;
        for (uint64_t i = 0; i < count;) {
            const auto index = static_cast<uint32_t>(i);
            SymbolEntry entry = symbol_at(image_.symbols, index);
            std::optional<std::string_view> name = symbol_name(image_.symbols, index);
            if (!name) {
                output_.abandon();
                fail(status_file,
                     diagnostic(options_.program_name, std::string("linker output file `") +
                                                           tmp_object_name + "' is corrupt\n"));
            }
            visit(index, entry, *name);
            i += 1u + entry.n_numaux;  // auxiliary entries are never symbols
        }
        if (tables_.error_count > 0) {
            output_.abandon();
            end_run(status_symbols);
        }
        return std::move(tables_);
    }

  private:
    void visit(uint32_t index, const SymbolEntry& entry, std::string_view name) {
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

    void defined(const SymbolEntry& entry, std::string_view name) {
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
        if (!groups_) groups_.emplace(image_, image_.symbols.count);
        std::span<const uint32_t> refs = groups_->of(index);
        uint32_t relative = 0;
        for (uint32_t j : refs) {
            if (reloc_type(image_, j) == RELOC_REL32) ++relative;
        }
        const uint32_t absolute = static_cast<uint32_t>(refs.size()) - relative;
        if (refs.empty()) return;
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
        record_unresolved(index, name, refs, relative, absolute);
    }

    void record_unresolved(uint32_t index, std::string_view name, std::span<const uint32_t> refs,
                           uint32_t relative, uint32_t absolute) {
        std::vector<uint8_t>& table = tables_.unresolved_table;
        append_u16(table, static_cast<uint16_t>(relative));
        append_u16(table, static_cast<uint16_t>(absolute));
        table.insert(table.end(), name.begin(), name.end());
        table.push_back(0);
        const size_t first_slot = table.size();
        table.resize(first_slot + 4 * static_cast<size_t>(relative + absolute));
        // PC-relative offsets fill forward, absolute ones backward from the entry's end: the
        // absolute reference met first stands last.
        uint8_t* next_relative = table.data() + first_slot;
        uint8_t* next_absolute = table.data() + table.size();
        for (uint32_t j : refs) {
            uint32_t vaddr = reloc_vaddr(image_, j);
            if (reloc_type(image_, j) == RELOC_REL32) {
                store_u32(next_relative, vaddr);
                next_relative += 4;
            } else {
                next_absolute -= 4;
                store_u32(next_absolute, vaddr);
            }
        }
        tables_.consumed_symbols[index] = true;
        if (options_.verbose) {
            print(stdout, "unresolved: `" + std::string(name) + "' (" +
                              std::to_string(relative + absolute) + " references)\n");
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
    uint32_t kept = 0;
    for (uint32_t j = 0; j < image.reloc_count; ++j) {
        if (keeps_relocation(image, tables, j)) ++kept;
    }
    return kept;
}

}  // namespace plk
