#include "module/classify.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "module/relocation_groups.hpp"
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
    append_u32(table, offset);
    table.insert(table.end(), name.begin(), name.end());
    table.push_back(0);
}

// A line the walk prints, kept with the index of the symbol it is about: the walk takes the
// defined symbols before the undefined ones (and large tables in shares), and its lines come out
// in symbol order once it is over.
struct Line {
    uint32_t index;
    std::FILE* stream;
    std::string text;
};

// Prints the lines of both lists (each in symbol order) in symbol order, those of symbols before
// `end` only.
void print_in_symbol_order(const std::vector<Line>& a, const std::vector<Line>& b, uint64_t end) {
    auto print = [](const Line& line) {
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

// The walk over the symbols, in order, each symbol once and under one set of rules
// (symbol_roles): static and unnamed symbols are passed over, a defined one becomes an export,
// _init or _fini (or a warning, when absolute), an undefined one with references an unresolved
// entry; a .bss symbol of any kind moves the start of uninitialised data. It goes in two steps:
// the defined symbols first (in contiguous shares on threads of their own for large tables),
// whose results do not depend on references; then the references are grouped and the undefined
// symbols taken in table order. What each step would print is kept with its symbol index and
// printed in symbol order after the walk, so the lines, and the first failure (a corrupt name, a
// symbol with too many references), are those of one pass in table order.
class SymbolWalk {
  public:
    SymbolWalk(const ObjectImage& image, const ModuleSettings& options,
               ExtendedModuleHeader& header)
        : image_(image), options_(options), header_(header) {
        tables_.bss_start = image.section_header.s_size;
        assign_large(tables_.consumed_symbols, image.symbols.count, uint8_t{0});
        reserve_large(tables_.unresolved_table,
                      table_room(image.symbols.count) + size_t{image.reloc_count} * 4);
    }

    // `step_over`, when there is one, is called as soon as the first step is over;
    // `defined_done`, when there is one, between the two steps unless a corrupt name ends the
    // run.
    ModuleTables run(const DefinedSymbolsDone* defined_done, const DefinedStepOver* step_over) {
        std::vector<DefinedShare> shares = cut_into_shares();
        run_shares(static_cast<unsigned>(shares.size()),
                   [&](unsigned c) noexcept { walk_defined(shares[c]); });
        if (step_over != nullptr && *step_over) (*step_over)();
        std::vector<Line> defined_lines;
        std::vector<Undefined> undefined;
        bool corrupt = false;
        for (DefinedShare& share : shares) {
            if (share.failure) std::rethrow_exception(share.failure);
            join_share(share, defined_lines, undefined);
            if (share.corrupt) {
                // Nothing behind the first corrupt name counts.
                corrupt = true;
                break;
            }
        }
        if (!corrupt && defined_done != nullptr) (*defined_done)(tables_);

        RelocationGroups groups(image_, tables_.consumed_symbols);
        if (groups.refused()) fail_pc_relative_absolute(*groups.refused());
        std::vector<Line> undefined_lines;
        std::optional<Undefined> too_many;
        for (const Undefined& symbol : undefined) {
            if (!take_undefined(symbol, groups, undefined_lines)) {
                too_many = symbol;
                break;
            }
        }
        print_in_symbol_order(defined_lines, undefined_lines,
                              too_many ? too_many->index : UINT64_MAX);
        if (too_many) {
            fail(status_fatal,
                 diagnostic("FATAL ERROR: too many relocations for unresolved symbol `" +
                            std::string(too_many->name) + "'\n"));
        }
        if (corrupt) fail_corrupt();
        if (tables_.error_count > 0) {
            end_run(status_symbols);
        }
        tables_.relocation_list = groups.take_kept();
        return std::move(tables_);
    }

  private:
    [[noreturn]] void fail_corrupt() { fail_linker_output_corrupt(); }

    // An absolute symbol's value does not move with the module, and the module's PC-relative
    // fields are resolved against the load address: the reference cannot be expressed.
    [[noreturn]] void fail_pc_relative_absolute(uint32_t symbol) {
        std::optional<std::string_view> name = symbol_name(image_.symbols, symbol);
        if (!name) fail_corrupt();
        fail_linker_output("has a PC-relative reference to the absolute symbol `" +
                           std::string(*name) + "'");
    }

    // Room for the entries of `symbols` symbols at their longest, so that large tables are never
    // copied while they grow; pages that stay unused are never touched. (Names that share
    // string-table bytes may still need more; the tables then simply grow.)
    size_t table_room(uint64_t symbols) const {
        return static_cast<size_t>(symbols) * (4 + 8 + 1) + image_.symbols.strings.size();
    }

    // An undefined symbol, for the second step.
    struct Undefined {
        uint32_t index;
        std::string_view name;
    };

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
        std::vector<Line> lines;
        std::vector<Undefined> undefined;
        bool corrupt = false;  // the share ends before its first corrupt name
        std::exception_ptr failure;
    };

    // Shares that begin at entries (never at an auxiliary entry), about equal in entries. A
    // legacy module's second export is an error whatever share it falls in: one share then.
    std::vector<DefinedShare> cut_into_shares() const {
        const uint64_t count = image_.symbols.count;
        const unsigned wanted = options_.legacy_mode ? 1 : symbol_shares(image_.symbols.count);
        std::vector<DefinedShare> shares(wanted);
        unsigned next = 1;
        for (const auto& [index, entry] : image_.symbols.symbols()) {
            if (next == wanted) break;
            while (next < wanted && index >= count * next / wanted) shares[next++].begin = index;
        }
        for (; next < wanted; ++next) shares[next].begin = count;
        for (unsigned c = 0; c < wanted; ++c)
            shares[c].end = c + 1 < wanted ? shares[c + 1].begin : count;
        // The first share's table becomes the module's: it gets the room of the whole table.
        for (unsigned c = 0; c < wanted; ++c) {
            const uint64_t symbols = c == 0 ? count : shares[c].end - shares[c].begin;
            reserve_large(shares[c].export_table, table_room(symbols));
            reserve_large(shares[c].undefined, shares[c].end - shares[c].begin);
        }
        return shares;
    }

    // The first step over one share: reads only the share's entries, writes only the share.
    void walk_defined(DefinedShare& share) const noexcept {
        try {
            for (const auto& [index, entry] :
                 SymbolRange(image_.symbols.entries, share.begin, share.end)) {
                std::optional<std::string_view> name = symbol_name(entry, image_.symbols.strings);
                if (!name) {
                    share.corrupt = true;
                    return;
                }
                // Every .bss section symbol counts, whatever its class: uninitialised data
                // starts at the lowest of them.
                if (*name == bss_name && entry.n_value < share.bss_start)
                    share.bss_start = entry.n_value;
                switch (symbol_kind(entry, !name->empty())) {
                    case SymbolKind::defined:
                        defined(share, index, entry, *name);
                        break;
                    case SymbolKind::undefined:
                        share.undefined.push_back({index, *name});
                        break;
                    case SymbolKind::skipped:
                        break;
                }
            }
        } catch (...) {
            share.failure = std::current_exception();
        }
    }

    void defined(DefinedShare& share, uint32_t index, const SymbolEntry& entry,
                 std::string_view name) const {
        const uint32_t value = entry.n_value;
        switch (defined_role(entry.n_sclass, name, options_)) {
            case DefinedRole::init:
                share.init_offset = static_cast<int32_t>(value);
                break;
            case DefinedRole::fini:
                share.fini_offset = static_cast<int32_t>(value);
                break;
            case DefinedRole::exported:
                if (entry.n_scnum == absolute_section) {
                    // An export would give the loader an offset to add the load address to.
                    share.lines.push_back({index, stderr,
                                           diagnostic("warning: absolute symbol `" +
                                                      std::string(name) + "' is not exported\n")});
                    break;
                }
                if (options_.legacy_mode && share.export_count >= 1) {
                    share.lines.push_back({index, stderr,
                                           diagnostic("multiple symbols with same prefix: `" +
                                                      std::string(name) + "'\n")});
                    ++share.error_count;
                }
                ++share.export_count;
                append_export(share.export_table, value, name);
                if (options_.verbose)
                    share.lines.push_back({index, stdout, "export: `" + std::string(name) + "'\n"});
                break;
            case DefinedRole::none:
                break;
        }
    }

    // Adds a share's results to the tables, as the walk in table order would have.
    void join_share(DefinedShare& share, std::vector<Line>& lines,
                    std::vector<Undefined>& undefined) {
        if (tables_.export_table.empty())
            tables_.export_table = std::move(share.export_table);
        else
            tables_.export_table.insert(tables_.export_table.end(), share.export_table.begin(),
                                        share.export_table.end());
        header_.export_count += share.export_count;
        if (share.init_offset) header_.init_offset = *share.init_offset;
        if (share.fini_offset) header_.fini_offset = *share.fini_offset;
        tables_.bss_start = std::min(tables_.bss_start, share.bss_start);
        tables_.error_count += share.error_count;
        std::move(share.lines.begin(), share.lines.end(), std::back_inserter(lines));
        if (undefined.empty())
            undefined = std::move(share.undefined);
        else
            undefined.insert(undefined.end(), share.undefined.begin(), share.undefined.end());
    }

    // The second step for one undefined symbol; false when it has too many references (the run
    // ends on it).
    bool take_undefined(const Undefined& symbol, const RelocationGroups& groups,
                        std::vector<Line>& lines) {
        if (image_.reloc_count == 0) return true;
        const uint32_t total = groups.total(symbol.index);
        if (total == 0) return true;
        const uint32_t relative = groups.relative(symbol.index);
        const uint32_t absolute = total - relative;
        ++header_.unresolved_count;
        if (!options_.allow_unresolved) {
            lines.push_back({symbol.index, stderr,
                             diagnostic("unresolved symbol `" + std::string(symbol.name) + "'\n")});
            ++tables_.error_count;
            return true;
        }
        if (absolute > max_references || relative > max_references) return false;
        std::vector<uint8_t>& table = tables_.unresolved_table;
        append_u16(table, static_cast<uint16_t>(relative));
        append_u16(table, static_cast<uint16_t>(absolute));
        table.insert(table.end(), symbol.name.begin(), symbol.name.end());
        table.push_back(0);
        std::span<const uint8_t> slots = groups.slots(symbol.index);
        table.insert(table.end(), slots.begin(), slots.end());
        tables_.consumed_symbols[symbol.index] = consumed_unresolved;
        if (options_.verbose) {
            lines.push_back({symbol.index, stdout,
                             "unresolved: `" + std::string(symbol.name) + "' (" +
                                 std::to_string(total) + " references)\n"});
        }
        return true;
    }

    const ObjectImage& image_;
    const ModuleSettings& options_;
    ExtendedModuleHeader& header_;
    ModuleTables tables_;
};

}  // namespace

ModuleTables classify_symbols(const ObjectImage& image, const ModuleSettings& options,
                              ExtendedModuleHeader& header) {
    return SymbolWalk(image, options, header).run(nullptr, nullptr);
}

bool walk_prints_nothing(const ModuleSettings& options) {
    return !options.legacy_mode && options.allow_unresolved && !options.verbose;
}

ModuleTables classify_symbols(const ObjectImage& image, const ModuleSettings& options,
                              ExtendedModuleHeader& header,
                              const DefinedSymbolsDone& defined_done,
                              const DefinedStepOver& step_over) {
    SymbolWalk walk(image, options, header);
    if (!walk_prints_nothing(options) || !defined_done) return walk.run(nullptr, &step_over);
    return walk.run(&defined_done, &step_over);
}

std::vector<uint8_t> take_relocation_list(const ObjectImage&, ModuleTables& tables) {
    std::vector<uint8_t> list = std::move(tables.relocation_list.value());
    tables.relocation_list.reset();
    return list;
}

}  // namespace plk
