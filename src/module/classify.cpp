#include "module/classify.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "support/byte_order.hpp"
#include "support/failure.hpp"
#include "support/large_buffers.hpp"
#include "support/temp_files.hpp"
#include "support/worker_threads.hpp"

namespace plk {
namespace {

constexpr uint32_t consumed_index = 0xFFFFFFFF;
// consumed_symbols: the symbol's references went into the unresolved table, or it is absolute
// (its value does not move with the module, so its references are listed nowhere).
constexpr uint8_t consumed_unresolved = 1;
constexpr uint8_t consumed_absolute = 2;
constexpr int16_t absolute_section = -1;
constexpr uint32_t max_references = 65535;
constexpr std::string_view bss_name = ".bss";
constexpr std::string_view global_prefix = "__GLOBAL_$";
// The symbols of the start-up and shutdown code are the module's own business.
constexpr std::array<std::string_view, 6> reserved_names = {
    "zorva_first_ctor", "zorva_last_ctor",     "zorva_first_dtor",
    "zorva_last_dtor",  "___EH_FRAME_BEGIN__", "___EH_FRAME_END__"};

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

// What a defined symbol (not static, with a name) is to the module.
enum class DefinedRole { none, init, fini, exported };

DefinedRole defined_role(uint8_t n_sclass, std::string_view name, const ModuleSettings& options) {
    if (n_sclass != C_EXT) return DefinedRole::none;
    if (name == "_init") return DefinedRole::init;
    if (name == "_fini") return DefinedRole::fini;
    if (name.starts_with(global_prefix) || is_reserved(name)) return DefinedRole::none;
    if (begins_with_any(name, options.exclude_prefixes)) return DefinedRole::none;
    if (!options.export_prefixes.empty() && !begins_with_any(name, options.export_prefixes))
        return DefinedRole::none;
    return DefinedRole::exported;
}

// One export table entry: the offset, the name and its zero byte.
void append_export(std::vector<uint8_t>& table, uint32_t offset, std::string_view name) {
    append_u32(table, offset);
    table.insert(table.end(), name.begin(), name.end());
    table.push_back(0);
}

// Whether a relocation entry goes into the relocation list, given whether its symbol's
// references were taken into the unresolved table: the one rule for every caller.
bool kept_entry(uint16_t type, uint32_t symndx, uint8_t consumed) {
    return (type != RELOC_REL32) & (symndx != consumed_index) & (consumed == 0);
}

// Whether the entry's name is empty, as symbol_name_at reads it. A name outside the string table
// counts as empty: the walk ends the run on it anyway.
bool name_is_empty(const SymbolEntry& entry, std::span<const uint8_t> strings) {
    if (entry.n_zeroes() != 0) return entry.n_name[0] == 0;
    uint32_t offset = entry.n_offset();
    if (offset < 4 || offset >= strings.size()) return true;
    return strings[offset] == 0;
}

unsigned forced_workers = 0;
constexpr uint32_t parallel_threshold = 262144;
constexpr unsigned max_workers = 4;

unsigned relocation_workers(uint32_t reloc_count) {
    if (forced_workers > 0) return reloc_count == 0 ? 1 : std::min(forced_workers, reloc_count);
    return reloc_count < parallel_threshold ? 1 : worker_count(max_workers);
}

constexpr uint32_t parallel_symbols = 65536;

unsigned symbol_workers(uint32_t symbol_count) {
    if (forced_workers > 0) return symbol_count == 0 ? 1 : std::min(forced_workers, symbol_count);
    return symbol_count < parallel_symbols ? 1 : worker_count(max_workers);
}

constexpr uint32_t not_candidate = 0xFFFFFFFF;

// The set bits of a word, inline: the default x86-64 target has no popcount instruction, and
// std::popcount then becomes a library call in the tightest loop.
uint32_t set_bits(uint64_t x) {
    x -= (x >> 1) & 0x5555555555555555u;
    x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    return static_cast<uint32_t>((x * 0x0101010101010101u) >> 56);
}

// The candidate symbols as a bit per symbol index (one more, never set, for indexes outside the
// table), each numbered by the candidates before it. Small enough to stay in a core's cache
// while the relocation table is walked in symbol-index order of no pattern.
class Candidates {
  public:
    explicit Candidates(uint32_t symbol_count)
        : symbol_count_(symbol_count), bits_(size_t{symbol_count} / 64 + 1, 0) {}
    void add(uint32_t symbol) { bits_[symbol / 64] |= uint64_t{1} << (symbol % 64); }
    // After the last add: the numbering.
    uint32_t number() {
        before_.resize(bits_.size());
        uint32_t count = 0;
        for (size_t w = 0; w < bits_.size(); ++w) {
            before_[w] = count;
            count += set_bits(bits_[w]);
        }
        return count;
    }
    // The candidate's number, or not_candidate (for any 32-bit index).
    uint32_t id(uint32_t symndx) const {
        uint32_t symbol = symndx < symbol_count_ ? symndx : symbol_count_;
        uint64_t word = bits_[symbol / 64];
        uint64_t below = word & ((uint64_t{1} << (symbol % 64)) - 1);
        return (word >> (symbol % 64)) & 1 ? before_[symbol / 64] + set_bits(below) : not_candidate;
    }

  private:
    uint32_t symbol_count_;
    std::vector<uint64_t> bits_;
    std::vector<uint32_t> before_;
};

// The absolute symbols, a bit per symbol index; indexes outside the table are none.
class AbsoluteSymbols {
  public:
    explicit AbsoluteSymbols(uint32_t symbol_count)
        : symbol_count_(symbol_count), bits_(size_t{symbol_count} / 64 + 1, 0) {}
    void add(uint32_t symbol) {
        bits_[symbol / 64] |= uint64_t{1} << (symbol % 64);
        any_ = true;
    }
    bool any() const { return any_; }
    bool has(uint32_t symndx) const {
        return symndx < symbol_count_ && ((bits_[symndx / 64] >> (symndx % 64)) & 1) != 0;
    }

  private:
    uint32_t symbol_count_;
    std::vector<uint64_t> bits_;
    bool any_ = false;
};

// One share of the relocation table, [begin, end): per candidate id, the PC-relative and the other
// references (`count`, two per id, zeroed); returns the entries the relocation list keeps.
// Everything comes in as plain values, so that the loop keeps them in registers. Only a table
// with absolute symbols pays for looking them up; the first PC-relative reference to one, which
// a module cannot express, ends the share with its symbol in `refused`.
template <bool with_absolutes>
uint32_t count_share(const RelocationEntry* relocs, uint32_t begin, uint32_t end,
                     const Candidates& candidates, const AbsoluteSymbols& absolutes,
                     uint32_t* count, uint32_t* refused) {
    uint32_t kept = 0;
    for (uint32_t j = begin; j < end; ++j) {
        const uint32_t s = relocs[j].r_symndx;
        const uint32_t id = candidates.id(s);
        const uint16_t type = relocs[j].r_type;
        if (id != not_candidate) ++count[size_t{id} * 2 + (type != RELOC_REL32)];
        bool listed_elsewhere = id != not_candidate;
        if constexpr (with_absolutes) {
            const bool absolute = absolutes.has(s);
            if (absolute && type == RELOC_REL32) {
                *refused = s;
                break;
            }
            listed_elsewhere = listed_elsewhere || absolute;
        }
        kept += kept_entry(type, s, listed_elsewhere);
    }
    return kept;
}

// The same share again: each candidate's r_vaddr values into its slots of `offsets` (`cursor`,
// two per id: the next PC-relative slot, and the slot after the next other one), the kept ones
// into `list` up to `list_end`.
template <bool with_absolutes>
void fill_share(const RelocationEntry* relocs, uint32_t begin, uint32_t end, const Candidates& candidates,
                const AbsoluteSymbols& absolutes, uint32_t* cursor, uint8_t* offsets, uint8_t* list,
                const uint8_t* list_end) {
    for (uint32_t j = begin; j < end; ++j) {
        const RelocationEntry& r = relocs[j];
        const uint32_t s = r.r_symndx;
        const uint32_t id = candidates.id(s);
        const uint16_t type = r.r_type;
        if (id != not_candidate) {
            uint32_t* at = cursor + size_t{id} * 2;
            uint32_t slot = type == RELOC_REL32 ? at[0]++ : --at[1];
            std::memcpy(offsets + size_t{slot} * 4, &r.r_vaddr, 4);
        } else if (list != list_end) {
            // r_vaddr is stored little-endian, as the list wants it; a dropped one is
            // overwritten by the next. Once the share's kept entries are all in, none follows,
            // and nothing is written into the next share's part.
            std::memcpy(list, &r.r_vaddr, 4);
            bool absolute = false;
            if constexpr (with_absolutes) absolute = absolutes.has(s);
            list += kept_entry(type, s, absolute) ? 4 : 0;
        }
    }
}

// The two passes over the relocation table, made once before the walk. They group the
// references of the symbols the walk can record (undefined, not static, with a name) by symbol,
// each group's r_vaddr values already in the order of an unresolved entry's slots (PC-relative
// ones forward in table order, the others backward from the group's end), as little-endian
// bytes; and they make the relocation list as it is when every such symbol with references is
// recorded, which is so in every run that gets as far as writing the module.
//
// Large tables are cut into contiguous shares, counted and filled on threads of their own: the
// first share's PC-relative references come first in a group, its other references take the
// group's last slots, so the result is that of one pass in table order.
//
// References to absolute symbols are grouped nowhere and kept out of the relocation list; those
// symbols are marked consumed_absolute in `consumed`.
class RelocationsBySymbol {
  public:
    RelocationsBySymbol(const ObjectImage& image, std::vector<uint8_t>& consumed)
        : ids_(image.symbols.count), absolutes_(image.symbols.count) {
        for (const auto& [index, entry] : image.symbols.symbols()) {
            const int16_t scnum = entry.n_scnum;
            if (scnum == 0 && entry.n_sclass != C_STAT &&
                !name_is_empty(entry, image.symbols.strings)) {
                ids_.add(index);
            } else if (scnum == absolute_section) {
                absolutes_.add(index);
                consumed[index] = consumed_absolute;
            }
        }
        candidates_ = ids_.number();
        group_begin_.assign(size_t{candidates_} + 1, 0);
        relative_count_.assign(candidates_, 0);
        group(image);
    }

    uint32_t total(uint32_t symbol) const {
        uint32_t id = ids_.id(symbol);
        return id == not_candidate ? 0 : group_begin_[id + 1] - group_begin_[id];
    }
    uint32_t relative(uint32_t symbol) const {
        uint32_t id = ids_.id(symbol);
        return id == not_candidate ? 0 : relative_count_[id];
    }
    // The group's slots, 4 bytes per reference.
    std::span<const uint8_t> slots(uint32_t symbol) const {
        uint32_t id = ids_.id(symbol);
        if (id == not_candidate) return {};
        return std::span<const uint8_t>(offsets_).subspan(size_t{group_begin_[id]} * 4,
                                                          size_t{total(symbol)} * 4);
    }
    std::vector<uint8_t> take_kept() { return std::move(kept_); }
    // The absolute symbol of the first PC-relative reference to one, when there is one.
    std::optional<uint32_t> refused() const { return refused_; }

  private:
    void group(const ObjectImage& image) {
        const RelocationEntry* relocs = image.relocations.data();
        const uint32_t reloc_count = image.reloc_count;
        const unsigned shares = relocation_workers(reloc_count);
        const size_t width = size_t{candidates_} * 2;  // per candidate: PC-relative, others
        // Everything the threads write is allocated here; they only count and fill.
        std::vector<uint32_t> counts;
        assign_large(counts, width * shares, 0u);
        std::vector<uint32_t> kept_begin(shares + 1, 0);
        std::vector<uint32_t> share_begin(shares + 1);
        for (unsigned c = 0; c <= shares; ++c)
            share_begin[c] = static_cast<uint32_t>(uint64_t{reloc_count} * c / shares);
        const bool with_absolutes = absolutes_.any();
        std::vector<uint32_t> refused(shares, not_candidate);
        run_shares(shares, [&](unsigned c) noexcept {
            auto count = with_absolutes ? count_share<true> : count_share<false>;
            kept_begin[c + 1] = count(relocs, share_begin[c], share_begin[c + 1], ids_, absolutes_,
                                      counts.data() + width * c, &refused[c]);
        });
        for (uint32_t symbol : refused) {
            if (symbol == not_candidate) continue;
            // The first in table order; the run ends on it, so nothing is grouped.
            refused_ = symbol;
            return;
        }

        // Group bounds, then each share's cursors in place of its counts.
        uint32_t grouped = 0;
        for (uint32_t g = 0; g < candidates_; ++g) {
            uint32_t relative = 0;
            uint32_t absolute = 0;
            for (unsigned c = 0; c < shares; ++c) {
                relative += counts[width * c + size_t{g} * 2];
                absolute += counts[width * c + size_t{g} * 2 + 1];
            }
            relative_count_[g] = relative;
            group_begin_[g] = grouped;
            grouped += relative + absolute;
            uint32_t next_relative = group_begin_[g];
            uint32_t next_absolute = grouped;
            for (unsigned c = 0; c < shares; ++c) {
                uint32_t* cursor = counts.data() + width * c + size_t{g} * 2;
                uint32_t share_relative = cursor[0];
                uint32_t share_absolute = cursor[1];
                cursor[0] = next_relative;
                cursor[1] = next_absolute;
                next_relative += share_relative;
                next_absolute -= share_absolute;
            }
        }
        group_begin_[candidates_] = grouped;
        for (unsigned c = 0; c < shares; ++c) kept_begin[c + 1] += kept_begin[c];
        reserve_large(offsets_, size_t{grouped} * 4);
        offsets_.resize(size_t{grouped} * 4);
        reserve_large(kept_, size_t{kept_begin[shares]} * 4);
        kept_.resize(size_t{kept_begin[shares]} * 4);

        uint8_t* offsets = offsets_.data();
        uint8_t* list = kept_.data();
        run_shares(shares, [&](unsigned c) noexcept {
            auto fill = with_absolutes ? fill_share<true> : fill_share<false>;
            fill(relocs, share_begin[c], share_begin[c + 1], ids_, absolutes_,
                 counts.data() + width * c, offsets, list + size_t{kept_begin[c]} * 4,
                 list + size_t{kept_begin[c + 1]} * 4);
        });
    }

    Candidates ids_;
    AbsoluteSymbols absolutes_;
    std::optional<uint32_t> refused_;
    uint32_t candidates_ = 0;
    std::vector<uint32_t> group_begin_;     // per candidate (and one more): its first slot
    std::vector<uint32_t> relative_count_;  // per candidate: its PC-relative references
    std::vector<uint8_t> offsets_;          // r_vaddr values, grouped by candidate
    std::vector<uint8_t> kept_;             // the relocation list
};

class SymbolWalk {
  public:
    SymbolWalk(const ObjectImage& image, const ModuleSettings& options,
               ExtendedModuleHeader& header, OutputFile& output)
        : image_(image), options_(options), header_(header), output_(output) {
        tables_.bss_start = image.section_header.s_size;
        assign_large(tables_.consumed_symbols, image.symbols.count, uint8_t{0});
        reserve_large(tables_.unresolved_table,
                      table_room(image.symbols.count) + size_t{image.reloc_count} * 4);
    }

    // In symbol order, each symbol once; the first corrupt name ends the run.
    ModuleTables run() {
        reserve_large(tables_.export_table, table_room(image_.symbols.count));
        RelocationsBySymbol groups(image_, tables_.consumed_symbols);
        if (groups.refused()) fail_pc_relative_absolute(*groups.refused());
        groups_ = &groups;
        for (const auto& [index, entry] : image_.symbols.symbols()) {
            std::optional<std::string_view> name = symbol_name(entry, image_.symbols.strings);
            if (!name) fail_corrupt();
            visit(index, entry, *name);
        }
        if (tables_.error_count > 0) {
            output_.abandon();
            end_run(status_symbols);
        }
        tables_.relocation_list = groups.take_kept();
        groups_ = nullptr;
        return std::move(tables_);
    }

    // The same walk when it prints nothing (walk_prints_nothing): only the undefined symbols
    // look at references, so the defined ones can come first. The export table, init/fini and
    // bss_start do not depend on undefined symbols and are made in symbol order as in run; the
    // unresolved table is made from the undefined symbols in symbol order, as in run. The walk
    // stops at the first corrupt name, and only the undefined symbols before it are taken: a
    // symbol with too many references there fails first, as it does in run. No error is counted
    // (only a legacy module's second export and a refused unresolved symbol count). The
    // warnings of absolute symbols wait for the second step and come in table order among the
    // undefined symbols, as in run.
    //
    // A large table's defined symbols are taken in contiguous shares on threads of their own,
    // and the shares' results joined in table order: the same tables as one pass.
    ModuleTables run_in_two_steps(const DefinedSymbolsDone& defined_done) {
        std::vector<DefinedShare> shares = cut_into_shares();
        run_shares(static_cast<unsigned>(shares.size()),
                   [&](unsigned c) noexcept { walk_defined(shares[c]); });
        std::vector<Later> later;
        bool corrupt = false;
        for (DefinedShare& share : shares) {
            if (share.failure) std::rethrow_exception(share.failure);
            join_share(share, later);
            if (share.corrupt) {
                // Nothing behind the first corrupt name counts.
                corrupt = true;
                break;
            }
        }
        if (!corrupt) defined_done(tables_);

        RelocationsBySymbol groups(image_, tables_.consumed_symbols);
        if (groups.refused()) fail_pc_relative_absolute(*groups.refused());
        groups_ = &groups;
        for (const Later& symbol : later) {
            if (symbol.absolute)
                warn_absolute(symbol.name);
            else
                undefined(symbol.index, symbol.name);
        }
        if (corrupt) fail_corrupt();
        tables_.relocation_list = groups.take_kept();
        groups_ = nullptr;
        return std::move(tables_);
    }

  private:
    [[noreturn]] void fail_corrupt() {
        output_.abandon();
        fail(status_file,
             diagnostic(options_.program_name,
                        std::string("linker output file `") + tmp_object_name + "' is corrupt\n"));
    }

    // An absolute symbol's value does not move with the module, and the module's PC-relative
    // fields are resolved against the load address: the reference cannot be expressed.
    [[noreturn]] void fail_pc_relative_absolute(uint32_t symbol) {
        std::optional<std::string_view> name = symbol_name(image_.symbols, symbol);
        if (!name) fail_corrupt();
        output_.abandon();
        fail(status_file, diagnostic(options_.program_name,
                                     std::string("linker output file `") + tmp_object_name +
                                         "' has a PC-relative reference to the absolute symbol `" +
                                         std::string(*name) + "'\n"));
    }

    // Room for the entries of `symbols` symbols at their longest, so that large tables are never
    // copied while they grow; pages that stay unused are never touched. (Names that share
    // string-table bytes may still need more; the tables then simply grow.)
    size_t table_room(uint64_t symbols) const {
        return static_cast<size_t>(symbols) * (4 + 8 + 1) + image_.symbols.strings.size();
    }

    // What the second step does in table order: take an undefined symbol, or warn of an
    // absolute one that is not exported (so that the warnings come in the order of one walk).
    struct Later {
        uint32_t index;
        std::string_view name;
        bool absolute;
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
        std::vector<Later> later;
        bool corrupt = false;  // the share ends before its first corrupt name
        std::exception_ptr failure;
    };

    // Shares that begin at entries (never at an auxiliary entry), about equal in entries.
    std::vector<DefinedShare> cut_into_shares() const {
        const uint64_t count = image_.symbols.count;
        const unsigned wanted = symbol_workers(image_.symbols.count);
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
            reserve_large(shares[c].later, shares[c].end - shares[c].begin);
        }
        return shares;
    }

    // The first step over one share: reads only the share's entries, writes only the share.
    void walk_defined(DefinedShare& share) const noexcept {
        try {
            for (const auto& [i, entry] :
                 SymbolRange(image_.symbols.entries, share.begin, share.end)) {
                const uint32_t n_value = entry.n_value;
                const uint8_t n_sclass = entry.n_sclass;
                std::optional<std::string_view> name =
                    symbol_name(entry, image_.symbols.strings);
                if (!name) {
                    share.corrupt = true;
                    return;
                }
                if (*name == bss_name && n_value < share.bss_start) share.bss_start = n_value;
                if (!name->empty() && n_sclass != C_STAT) {
                    const int16_t n_scnum = entry.n_scnum;
                    if (n_scnum != 0) {
                        switch (defined_role(n_sclass, *name, options_)) {
                            case DefinedRole::init:
                                share.init_offset = static_cast<int32_t>(n_value);
                                break;
                            case DefinedRole::fini:
                                share.fini_offset = static_cast<int32_t>(n_value);
                                break;
                            case DefinedRole::exported:
                                if (n_scnum == absolute_section) {
                                    share.later.push_back({i, *name, true});
                                    break;
                                }
                                ++share.export_count;
                                append_export(share.export_table, n_value, *name);
                                break;
                            case DefinedRole::none:
                                break;
                        }
                    } else {
                        share.later.push_back({i, *name, false});
                    }
                }
            }
        } catch (...) {
            share.failure = std::current_exception();
        }
    }

    // Adds a share's results to the tables, as the walk in table order would have.
    void join_share(DefinedShare& share, std::vector<Later>& later) {
        if (tables_.export_table.empty())
            tables_.export_table = std::move(share.export_table);
        else
            tables_.export_table.insert(tables_.export_table.end(), share.export_table.begin(),
                                        share.export_table.end());
        header_.export_count += share.export_count;
        if (share.init_offset) header_.init_offset = *share.init_offset;
        if (share.fini_offset) header_.fini_offset = *share.fini_offset;
        tables_.bss_start = std::min(tables_.bss_start, share.bss_start);
        if (later.empty())
            later = std::move(share.later);
        else
            later.insert(later.end(), share.later.begin(), share.later.end());
    }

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
        switch (defined_role(entry.n_sclass, name, options_)) {
            case DefinedRole::init:
                header_.init_offset = static_cast<int32_t>(entry.n_value);
                break;
            case DefinedRole::fini:
                header_.fini_offset = static_cast<int32_t>(entry.n_value);
                break;
            case DefinedRole::exported:
                if (entry.n_scnum == absolute_section)
                    warn_absolute(name);
                else
                    export_symbol(entry.n_value, name);
                break;
            case DefinedRole::none:
                break;
        }
    }

    // An absolute symbol's value does not move with the module: an export would give the loader
    // an offset to add the load address to.
    void warn_absolute(std::string_view name) const {
        print(stderr,
              diagnostic(options_.program_name,
                         "warning: absolute symbol `" + std::string(name) + "' is not exported\n"));
    }

    void export_symbol(uint32_t offset, std::string_view name) {
        if (options_.legacy_mode && header_.export_count >= 1) {
            print(stderr, diagnostic(options_.program_name, "multiple symbols with same prefix: `" +
                                                                std::string(name) + "'\n"));
            ++tables_.error_count;
        }
        ++header_.export_count;
        append_export(tables_.export_table, offset, name);
        if (options_.verbose) print(stdout, "export: `" + std::string(name) + "'\n");
    }

    void undefined(uint32_t index, std::string_view name) {
        if (image_.reloc_count == 0) return;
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
        tables_.consumed_symbols[index] = consumed_unresolved;
        if (options_.verbose) {
            print(stdout, "unresolved: `" + std::string(name) + "' (" + std::to_string(total) +
                              " references)\n");
        }
    }

    const ObjectImage& image_;
    const ModuleSettings& options_;
    ExtendedModuleHeader& header_;
    OutputFile& output_;
    ModuleTables tables_;
    const RelocationsBySymbol* groups_ = nullptr;
};

}  // namespace

ModuleTables classify_symbols(const ObjectImage& image, const ModuleSettings& options,
                              ExtendedModuleHeader& header, OutputFile& output) {
    return SymbolWalk(image, options, header, output).run();
}

bool walk_prints_nothing(const ModuleSettings& options) {
    return !options.legacy_mode && options.allow_unresolved && !options.verbose;
}

ModuleTables classify_symbols(const ObjectImage& image, const ModuleSettings& options,
                              ExtendedModuleHeader& header, OutputFile& output,
                              const DefinedSymbolsDone& defined_done) {
    SymbolWalk walk(image, options, header, output);
    if (!walk_prints_nothing(options) || !defined_done) return walk.run();
    return walk.run_in_two_steps(defined_done);
}

std::vector<uint8_t> take_relocation_list(const ObjectImage&, ModuleTables& tables) {
    std::vector<uint8_t> list = std::move(tables.relocation_list.value());
    tables.relocation_list.reset();
    return list;
}

unsigned set_table_workers(unsigned count) {
    return std::exchange(forced_workers, count);
}

unsigned relocation_shares(uint32_t reloc_count) {
    return relocation_workers(reloc_count);
}

}  // namespace plk
