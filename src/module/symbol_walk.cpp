#include "module/symbol_walk.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <iterator>
#include <utility>

#include "module/symbol_roles.hpp"
#include "module/table_workers.hpp"
#include "support/byte_order.hpp"
#include "support/failure.hpp"
#include "support/large_buffers.hpp"
#include "support/worker_threads.hpp"

namespace plk {
namespace {

constexpr uint32_t max_references = 65535;
constexpr std::string_view bss_name = ".bss";

// One export table entry: the offset, the name and its zero byte.
void append_export(std::vector<uint8_t>& table, uint32_t offset, std::string_view name) {
    const size_t at = table.size();
    table.resize(at + 4 + name.size() + 1);  // the name's zero byte comes with it
    uint8_t* entry = table.data() + at;
    store_u32(entry, offset);
    std::memcpy(entry + 4, name.data(), name.size());
}

// Room for the entries of `symbols` symbols at their longest, so that large tables are never
// copied while they grow; pages that stay unused are never touched. (Names that share
// string-table bytes may still need more; the tables then simply grow.)
size_t table_room(const ObjectImage& image, uint64_t symbols) {
    return static_cast<size_t>(symbols) * (4 + 8 + 1) + image.symbols.strings.size();
}

// Prints the lines of both lists (each in symbol order) in symbol order, those of symbols before
// `end` only.
void print_in_symbol_order(const std::vector<WalkLine>& a, const std::vector<WalkLine>& b,
                           uint64_t end) {
    auto print = [](const WalkLine& line) {
        std::fwrite(line.text.data(), 1, line.text.size(), line.stream);
    };
    size_t i = 0;
    size_t j = 0;
    while (true) {
        const bool take_a =
            i < a.size() && a[i].index < end && (j >= b.size() || a[i].index <= b[j].index);
        const bool take_b = !take_a && j < b.size() && b[j].index < end;
        if (take_a)
            print(a[i++]);
        else if (take_b)
            print(b[j++]);
        else
            return;
    }
}

// What the first step makes of the entries [begin, end) of the symbol table.
struct DefinedShare {
    uint64_t begin = 0;
    uint64_t end = 0;
    std::vector<uint8_t> export_table;
    uint32_t export_count = 0;
    std::optional<int32_t> init_offset;  // the last _init of the share
    std::optional<int32_t> fini_offset;
    uint32_t bss_start = UINT32_MAX;
    int32_t error_count = 0;
    std::vector<WalkLine> lines;
    std::vector<UndefinedSymbol> undefined;
    bool corrupt = false;  // the share ends before its first corrupt name
};

// One defined symbol of the first step.
void take_defined(DefinedShare& share, uint32_t index, SymbolRecords::Record record,
                  std::string_view name, const ModuleSettings& options) {
    const uint32_t value = SymbolRecords::value(record);
    switch (defined_role(SymbolRecords::is_external(record), name, options)) {
        case DefinedRole::init:
            share.init_offset = static_cast<int32_t>(value);
            break;
        case DefinedRole::fini:
            share.fini_offset = static_cast<int32_t>(value);
            break;
        case DefinedRole::exported:
            if (SymbolRecords::place(record) == SymbolPlace::absolute) {
                // An export would give the loader an offset to add the load address to.
                share.lines.push_back({index, stderr,
                                       diagnostic("warning: absolute symbol `" + std::string(name) +
                                                  "' is not exported\n")});
                break;
            }
            // A legacy module exports one symbol: each after the first is an error.
            if (options.legacy_mode && share.export_count >= 1) {
                share.lines.push_back({index, stderr,
                                       diagnostic("multiple symbols with same prefix: `" +
                                                  std::string(name) + "'\n")});
                ++share.error_count;
            }
            ++share.export_count;
            append_export(share.export_table, value, name);
            if (options.verbose)
                share.lines.push_back({index, stdout, "export: `" + std::string(name) + "'\n"});
            break;
        case DefinedRole::none:
            break;
    }
}

// The first step over one share: reads only the share's entries, writes only the share.
void walk_share(const ObjectImage& image, const SymbolRecords& records,
                const ModuleSettings& options, DefinedShare& share) {
    for (const auto& [index, entry] : SymbolRange(image.symbols.entries, share.begin, share.end)) {
        std::optional<std::string_view> name = symbol_name(entry, image.symbols.strings);
        if (!name) {
            share.corrupt = true;
            return;
        }
        // Every .bss section symbol counts, whatever its class: uninitialised data starts
        // at the lowest of them.
        if (*name == bss_name && entry.n_value < share.bss_start) share.bss_start = entry.n_value;
        const SymbolRecords::Record record = records[index];
        switch (SymbolRecords::kind(record)) {
            case SymbolKind::defined:
                take_defined(share, index, record, *name, options);
                break;
            case SymbolKind::undefined:
                share.undefined.push_back({index, *name});
                break;
            case SymbolKind::skipped:
                break;
        }
    }
}

// Adds a share's results to the walk, as the walk in table order would have.
void join_share(SymbolWalk& walk, DefinedShare& share) {
    ModuleTables& tables = walk.tables;
    if (tables.export_table.empty())
        tables.export_table = std::move(share.export_table);
    else
        tables.export_table.insert(tables.export_table.end(), share.export_table.begin(),
                                   share.export_table.end());
    tables.export_count += share.export_count;
    if (share.init_offset) tables.init_offset = *share.init_offset;
    if (share.fini_offset) tables.fini_offset = *share.fini_offset;
    tables.bss_start = std::min(tables.bss_start, share.bss_start);
    walk.error_count += share.error_count;
    std::move(share.lines.begin(), share.lines.end(), std::back_inserter(walk.defined_lines));
    if (walk.undefined.empty())
        walk.undefined = std::move(share.undefined);
    else
        walk.undefined.insert(walk.undefined.end(), share.undefined.begin(), share.undefined.end());
}

// An absolute symbol's value does not move with the module, and the module's PC-relative fields
// are resolved against the load address: the reference cannot be expressed.
[[noreturn]] void fail_pc_relative_absolute(const ObjectImage& image, uint32_t symbol) {
    std::optional<std::string_view> name = symbol_name(image.symbols, symbol);
    if (!name) fail_linker_output_corrupt();
    fail_linker_output("has a PC-relative reference to the absolute symbol `" + std::string(*name) +
                       "'");
}

}  // namespace

SymbolWalk walk_defined_symbols(const ObjectImage& image, const SymbolRecords& records,
                                const ModuleSettings& options) {
    SymbolWalk walk;
    walk.tables.bss_start = image.section_header.s_size;
    reserve_large(walk.tables.unresolved_table,
                  table_room(image, image.symbols.count) + size_t{image.reloc_count} * 4);
    // Each share begins at a symbol's entry, never at an auxiliary one.
    const uint64_t count = records.count();
    const unsigned wanted = options.legacy_mode ? 1 : symbol_shares(records.count());
    std::vector<DefinedShare> shares(wanted);
    run_in_shares(count, wanted, [&](unsigned c, uint64_t begin, uint64_t end) {
        DefinedShare& share = shares[c];
        share.begin = records.next_symbol(begin);
        share.end = records.next_symbol(end);
        // The first share's table becomes the module's: it gets the room of the whole table.
        reserve_large(share.export_table,
                      table_room(image, c == 0 ? count : share.end - share.begin));
        reserve_large(share.undefined, share.end - share.begin);
        walk_share(image, records, options, share);
    });
    for (DefinedShare& share : shares) {
        join_share(walk, share);
        if (share.corrupt) {
            // Nothing behind the first corrupt name counts.
            walk.corrupt = true;
            break;
        }
    }
    return walk;
}

void take_undefined_symbols(SymbolWalk& walk, const ObjectImage& image,
                            const RelocationGroups& groups, const ModuleSettings& options) {
    if (groups.refused()) fail_pc_relative_absolute(image, *groups.refused());
    if (image.reloc_count == 0) return;
    ModuleTables& tables = walk.tables;
    for (const UndefinedSymbol& symbol : walk.undefined) {
        const uint32_t total = groups.total(symbol.index);
        if (total == 0) continue;
        const uint32_t relative = groups.relative(symbol.index);
        const uint32_t absolute = total - relative;
        ++tables.unresolved_count;
        if (!options.allow_unresolved) {
            walk.undefined_lines.push_back(
                {symbol.index, stderr,
                 diagnostic("unresolved symbol `" + std::string(symbol.name) + "'\n")});
            ++walk.error_count;
            continue;
        }
        if (absolute > max_references || relative > max_references) {
            walk.too_many = symbol;
            return;
        }
        std::vector<uint8_t>& table = tables.unresolved_table;
        append_u16(table, static_cast<uint16_t>(relative));
        append_u16(table, static_cast<uint16_t>(absolute));
        table.insert(table.end(), symbol.name.begin(), symbol.name.end());
        table.push_back(0);
        std::span<const uint8_t> slots = groups.slots(symbol.index);
        table.insert(table.end(), slots.begin(), slots.end());
        if (options.verbose) {
            walk.undefined_lines.push_back({symbol.index, stdout,
                                            "unresolved: `" + std::string(symbol.name) + "' (" +
                                                std::to_string(total) + " references)\n"});
        }
    }
}

ModuleTables finish_walk(SymbolWalk walk, RelocationGroups& groups, const ModuleSettings& options) {
    print_in_symbol_order(walk.defined_lines, walk.undefined_lines,
                          walk.too_many ? walk.too_many->index : UINT64_MAX);
    if (walk.too_many) {
        fail(status_fatal, diagnostic("FATAL ERROR: too many relocations for unresolved symbol `" +
                                      std::string(walk.too_many->name) + "'\n"));
    }
    if (walk.corrupt) fail_linker_output_corrupt();
    if (walk.error_count > 0) end_run(status_symbols);
    // Verbose lines that could not be written fail the build before the module is complete.
    if (options.verbose) flush_standard_output();
    if (options.legacy_mode && walk.tables.export_count != 1) {
        const std::string symbol =
            options.export_prefixes.empty() ? "" : options.export_prefixes.front();
        fail(status_fatal, diagnostic("symbol `" + symbol + "' not found\n"));
    }
    walk.tables.relocation_list = groups.take_kept();
    return std::move(walk.tables);
}

}  // namespace plk
