#include "module/symbol_records.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>
#include <vector>

#include "coff/flavour.hpp"
#include "module/table_workers.hpp"
#include "support/worker_threads.hpp"

namespace plk {
namespace {

constexpr uint32_t no_symbol = UINT32_MAX;
constexpr std::string_view weak_helper_prefix = ".weak.";

// Lowers `at` to `index` when that is smaller: shares that find the same name keep the first in
// table order.
void keep_first(std::atomic<uint32_t>& at, uint32_t index) {
    uint32_t now = at.load(std::memory_order_relaxed);
    while (index < now && !at.compare_exchange_weak(now, index, std::memory_order_relaxed)) {
    }
}

uint64_t name_hash(std::string_view name) {
    uint64_t h = 0x9E3779B97F4A7C15u ^ name.size();
    size_t at = 0;
    for (; at + 8 <= name.size(); at += 8) {
        uint64_t word;
        std::memcpy(&word, name.data() + at, 8);
        h = (h ^ word) * 0xFF51AFD7ED558CCDu;
        h ^= h >> 32;
    }
    uint64_t rest = 0;
    std::memcpy(&rest, name.data() + at, name.size() - at);
    h = (h ^ rest) * 0xC4CEB9FE1A85EC53u;
    return h ^ (h >> 29);
}

// The names of the symbols that may stand for others, each once, with what the output defines
// under it: the first defined external symbol, and the first default of a weak external.
// Open addressing over a power of two; filled on one thread, then searched by several.
class StandInNames {
  public:
    struct Name {
        std::string_view text;
        uint64_t hash = 0;
        bool used = false;
        bool has_weak = false;  // a weak external bears the name
        std::atomic<uint32_t> definition{no_symbol};
        std::atomic<uint32_t> weak_default{no_symbol};
    };

    explicit StandInNames(size_t names) {
        while (size_ < names * 2) size_ *= 2;
        slots_ = std::make_unique<Name[]>(size_);
    }

    Name& add(std::string_view text) {
        const uint64_t hash = name_hash(text);
        for (size_t at = hash & (size_ - 1);; at = (at + 1) & (size_ - 1)) {
            Name& slot = slots_[at];
            if (!slot.used) {
                slot.used = true;
                slot.text = text;
                slot.hash = hash;
                return slot;
            }
            if (slot.hash == hash && slot.text == text) return slot;
        }
    }

    Name* find(std::string_view text) const {
        const uint64_t hash = name_hash(text);
        for (size_t at = hash & (size_ - 1);; at = (at + 1) & (size_ - 1)) {
            Name& slot = slots_[at];
            if (!slot.used) return nullptr;
            if (slot.hash == hash && slot.text == text) return &slot;
        }
    }

  private:
    size_t size_ = 16;
    std::unique_ptr<Name[]> slots_;
};

// What one share of the first pass found for the PE flavour's resolution, in table order.
struct ShareFinds {
    std::vector<uint32_t> stand_ins;  // undefined twins and weak externals, maybe
    std::vector<uint32_t> helpers;    // ".weak." symbols defined in the section
    bool any_absolute = false;
};

bool is_weak_helper(const SymbolEntry& entry, std::span<const uint8_t> strings) {
    // Most names do not begin with a dot: only those are read whole.
    if (entry.n_zeroes() != 0
            ? entry.n_name[0] != '.'
            : entry.n_offset() >= strings.size() || strings[entry.n_offset()] != '.')
        return false;
    const std::optional<std::string_view> name = symbol_name(entry, strings);
    return name && name->starts_with(weak_helper_prefix);
}

}  // namespace

SymbolRecords::SymbolRecords(const ObjectImage& image) : count_(image.symbols.count) {
    reserve_large(records_, size_t{count_} + 1);
    records_.resize(size_t{count_} + 1);
    records_[count_] = 0;
    record_entries(image.symbols, section_flavour(image.section_header) == LinkerFlavour::pe);
}

void SymbolRecords::record_entries(const SymbolTable& symbols, bool pe) {
    // Large tables in shares, each beginning at a symbol's entry, never at an auxiliary one:
    // the entries are stepped through once to find where.
    const unsigned shares = symbol_shares(count_);
    std::vector<uint64_t> starts(shares + 1, count_);
    starts[0] = 0;
    uint64_t index = 0;
    for (unsigned next = 1; next < shares; ++next) {
        const uint64_t cut = share_bounds(count_, shares, next).begin;
        while (index < cut) index += 1 + uint64_t{symbols.entries[index].n_numaux};
        starts[next] = std::min<uint64_t>(index, count_);
    }
    std::vector<ShareFinds> finds(shares);
    std::vector<std::exception_ptr> failures(shares);
    run_in_shares(count_, shares, [&](unsigned c, uint64_t, uint64_t) noexcept {
        ShareFinds& found = finds[c];
        try {
            // Auxiliary entries' slots are cleared as they are passed.
            uint64_t cleared = starts[c];
            for (const auto& [at, entry] : SymbolRange(symbols.entries, starts[c], starts[c + 1])) {
                while (cleared < at) records_[cleared++] = 0;
                SymbolPlace place = SymbolPlace::section;
                if (entry.is_undefined())
                    place = SymbolPlace::undefined;
                else if (entry.is_absolute())
                    place = SymbolPlace::absolute;
                found.any_absolute = found.any_absolute || place == SymbolPlace::absolute;
                // A name outside the string table counts as none here; the walk ends the run on
                // it.
                bool is_public = !entry.is_static() && has_name(entry, symbols.strings);
                if (pe && is_public) {
                    if ((entry.is_external() && entry.is_undefined() && entry.n_value == 0) ||
                        entry.is_weak_external()) {
                        found.stand_ins.push_back(at);
                    } else if (is_weak_helper(entry, symbols.strings)) {
                        is_public = false;
                        if (entry.n_scnum > 0) found.helpers.push_back(at);
                    }
                }
                records_[at] =
                    Record{entry.n_value} | (Record{static_cast<uint8_t>(place)} << place_shift) |
                    (is_public ? public_bit : 0) | (entry.is_external() ? external_bit : 0);
                cleared = uint64_t{at} + 1;
            }
            while (cleared < starts[c + 1]) records_[cleared++] = 0;
        } catch (...) {
            failures[c] = std::current_exception();
        }
    });
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
    for (const ShareFinds& found : finds) any_absolute_ = any_absolute_ || found.any_absolute;
    if (!pe) return;

    std::vector<uint32_t> stand_ins;
    std::vector<uint32_t> helpers;
    for (const ShareFinds& found : finds) {
        stand_ins.insert(stand_ins.end(), found.stand_ins.begin(), found.stand_ins.end());
        helpers.insert(helpers.end(), found.helpers.begin(), found.helpers.end());
    }
    if (stand_ins.empty()) return;
    StandInNames names(stand_ins.size());
    for (uint32_t at : stand_ins) {
        const std::optional<std::string_view> name = symbol_name(symbols, at);
        if (!name) continue;  // the walk ends the run on it
        StandInNames::Name& slot = names.add(*name);
        slot.has_weak = slot.has_weak || symbols.entries[at].is_weak_external();
    }
    // What the output defines under those names: every defined external symbol is looked up.
    run_in_shares(count_, shares, [&](unsigned, uint64_t begin, uint64_t end) noexcept {
        for (uint64_t at = begin; at < end; ++at) {
            const Record record = records_[at];
            if (!is_external(record) || !is_defined(record)) continue;
            const std::optional<std::string_view> name =
                symbol_name(symbols.entries[at], symbols.strings);
            if (!name) continue;
            if (StandInNames::Name* slot = names.find(*name))
                keep_first(slot->definition, static_cast<uint32_t>(at));
        }
    });
    for (uint32_t at : helpers) {
        // ".weak.NAME." and anything: NAME may hold dots of its own.
        const std::string_view rest = symbol_name(symbols, at)->substr(weak_helper_prefix.size());
        for (size_t dot = rest.find('.'); dot != std::string_view::npos;
             dot = rest.find('.', dot + 1)) {
            StandInNames::Name* slot = names.find(rest.substr(0, dot));
            if (slot != nullptr && slot->has_weak) keep_first(slot->weak_default, at);
        }
    }
    for (uint32_t at : stand_ins) {
        const std::optional<std::string_view> name = symbol_name(symbols, at);
        if (!name) continue;
        const StandInNames::Name& slot = *names.find(*name);
        const uint32_t definition = slot.definition.load(std::memory_order_relaxed);
        const uint32_t weak_default = slot.weak_default.load(std::memory_order_relaxed);
        const uint32_t target = definition != no_symbol ? definition : weak_default;
        if (target == no_symbol) continue;
        // The symbol's place and value, not its name: the walk skips it, but for a weak external
        // that stands for its default, which is exported under the weak external's name.
        const Record stands_for = records_[target] & ~(public_bit | external_bit);
        const bool exported_default =
            definition == no_symbol && symbols.entries[at].is_weak_external();
        records_[at] = exported_default ? stands_for | public_bit | external_bit : stands_for;
    }
}

}  // namespace plk
