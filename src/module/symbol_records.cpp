#include "module/symbol_records.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string_view>
#include <utility>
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

constexpr uint64_t ones = 0x0101010101010101u;
constexpr uint64_t highs = 0x8080808080808080u;

uint64_t mix_word(uint64_t h, uint64_t word) {
    h = (h ^ word) * 0xFF51AFD7ED558CCDu;
    return h ^ (h >> 32);
}

uint64_t finish_hash(uint64_t h, uint64_t rest, size_t length) {
    h = (h ^ rest ^ (uint64_t{length} << 56)) * 0xC4CEB9FE1A85EC53u;
    return h ^ (h >> 29);
}

constexpr uint64_t hash_seed = 0x9E3779B97F4A7C15u;

// A name's hash: its whole 8-byte words, then the rest (zero-padded) and the length.
uint64_t name_hash(std::string_view name) {
    uint64_t h = hash_seed;
    size_t at = 0;
    for (; at + 8 <= name.size(); at += 8) {
        uint64_t word;
        std::memcpy(&word, name.data() + at, 8);
        h = mix_word(h, word);
    }
    uint64_t rest = 0;
    if (at < name.size()) std::memcpy(&rest, name.data() + at, name.size() - at);
    return finish_hash(h, rest, name.size());
}

struct HashedName {
    std::string_view text;
    uint64_t hash;
};

// The entry's name (as symbol_name gives it) and its hash, in one pass over a long name's
// bytes: eight at a time, as far as its terminator, never beyond the string table.
std::optional<HashedName> hashed_name(const SymbolEntry& entry, std::span<const uint8_t> strings) {
    const uint32_t offset = entry.n_offset();
    if (entry.n_zeroes() != 0 || offset < string_table_size_field || offset >= strings.size()) {
        const std::optional<std::string_view> name = symbol_name(entry, strings);
        if (!name) return std::nullopt;
        return HashedName{*name, name_hash(*name)};
    }
    const uint8_t* begin = strings.data() + offset;
    const size_t room = strings.size() - offset;
    uint64_t h = hash_seed;
    size_t at = 0;
    for (; at + 8 <= room; at += 8) {
        uint64_t word;
        std::memcpy(&word, begin + at, 8);
        const uint64_t zeros = (word - ones) & ~word & highs;
        if (zeros != 0) {
            // Little-endian: the lowest marked byte is the terminator.
            const unsigned before = static_cast<unsigned>(__builtin_ctzll(zeros)) / 8;
            const uint64_t rest = before == 0 ? 0 : word & (~uint64_t{0} >> (64 - 8 * before));
            const size_t length = at + before;
            return HashedName{std::string_view(reinterpret_cast<const char*>(begin), length),
                              finish_hash(h, rest, length)};
        }
        h = mix_word(h, word);
    }
    // The table's last bytes, one at a time.
    const void* end = std::memchr(begin + at, 0, room - at);
    if (end == nullptr) return std::nullopt;
    const size_t length = static_cast<size_t>(static_cast<const uint8_t*>(end) - begin);
    uint64_t rest = 0;
    std::memcpy(&rest, begin + at, length - at);
    return HashedName{std::string_view(reinterpret_cast<const char*>(begin), length),
                      finish_hash(h, rest, length)};
}

// A name's digest: the 27 bits of its hash that a record keeps above its digest bit.
uint32_t digest_of(uint64_t hash) {
    return static_cast<uint32_t>(hash >> 37);
}

// A symbol that may stand for another: an undefined twin or a weak external, with a name.
struct NameInfo;
struct StandIn {
    uint32_t index;
    uint32_t digest;
    bool weak;
    NameInfo* name = nullptr;  // once the names are filed
};

// What one share of the first pass found for the PE flavour's resolution, in table order.
struct ShareFinds {
    std::vector<StandIn> stand_ins;
    std::vector<uint32_t> helpers;  // ".weak." symbols defined in the section
    bool any_absolute = false;
};

// A name that symbols may stand for, with what the output defines under it: the first defined
// external symbol, and the first default of a weak external. The name is the one of `symbol`,
// the first stand-in that bears it.
struct NameInfo {
    uint32_t symbol = 0;
    bool has_weak = false;  // a weak external bears the name
    std::atomic<uint32_t> definition{no_symbol};
    std::atomic<uint32_t> weak_default{no_symbol};
};

// The names of the symbols that may stand for others, each once, found by their digests: a
// digest that matches is confirmed on the names themselves. In parts by digest, each filled by a
// thread of its own and then searched by all; in front of them a filter of 64 bits per name (a
// bit set for each), small enough to stay in a core's cache, turns away almost every other name
// before the tables (whose reads would miss it) are read.
class StandInNames {
  public:
    StandInNames(const SymbolTable& symbols, size_t names, unsigned parts)
        : symbols_(symbols), parts_(parts) {
        while (filter_part_bits_ * parts < names * 64) filter_part_bits_ *= 2;
        filter_.assign(filter_part_bits_ / 64 * parts, 0);
    }

    // Part `part` of the names of `finds`; every stand-in of the part gets its name.
    void fill(unsigned part, std::vector<ShareFinds>& finds) noexcept {
        size_t names = 0;
        for (const ShareFinds& found : finds)
            for (const StandIn& stand_in : found.stand_ins)
                names += part_of(key_of(stand_in.digest)) == part;
        Part& table = parts_[part];
        while (table.size < names * 2) table.size *= 2;
        table.slots = std::unique_ptr<Slot[]>(new (std::nothrow) Slot[table.size]());
        table.infos = std::unique_ptr<NameInfo[]>(new (std::nothrow) NameInfo[names]);
        if (!table.slots || !table.infos) return;  // a failed allocation is noted by the caller
        for (ShareFinds& found : finds) {
            for (StandIn& stand_in : found.stand_ins) {
                const uint64_t key = key_of(stand_in.digest);
                if (part_of(key) != part) continue;
                const size_t bit = filter_bit(part, key);
                filter_[bit / 64] |= uint64_t{1} << (bit % 64);
                stand_in.name = &add(table, stand_in.digest, key, stand_in.index);
                stand_in.name->has_weak = stand_in.name->has_weak || stand_in.weak;
            }
        }
    }

    // Whether every part could be filled.
    bool complete() const {
        for (const Part& table : parts_)
            if (!table.slots || !table.infos) return false;
        return true;
    }

    // The name `text`, when a stand-in bears it.
    NameInfo* find(std::string_view text) const {
        return lookup(digest_of(name_hash(text)), [&] { return text; });
    }
    // The same for the name of symbol `index`, of digest `digest`: the name itself is read only
    // when a stand-in's digest matches.
    NameInfo* find_symbol(uint32_t digest, uint32_t index) const {
        return lookup(digest, [&] { return name_of(index); });
    }

  private:
    struct Slot {
        uint32_t digest;
        uint32_t name;  // 1 + its place among the part's names; 0: free
    };
    struct Part {
        size_t size = 16;
        size_t names = 0;
        std::unique_ptr<Slot[]> slots;
        std::unique_ptr<NameInfo[]> infos;
    };

    template <typename Text>
    NameInfo* lookup(uint32_t digest, const Text& text) const {
        const uint64_t key = key_of(digest);
        const unsigned part = part_of(key);
        const size_t bit = filter_bit(part, key);
        if (((filter_[bit / 64] >> (bit % 64)) & 1) == 0) return nullptr;
        const Part& table = parts_[part];
        for (size_t at = key & (table.size - 1);; at = (at + 1) & (table.size - 1)) {
            const Slot& slot = table.slots[at];
            if (slot.name == 0) return nullptr;
            NameInfo& info = table.infos[slot.name - 1];
            if (slot.digest == digest && name_of(info.symbol) == text()) return &info;
        }
    }

    // A named symbol's name (every symbol that gets here has one).
    std::string_view name_of(uint32_t index) const {
        return symbol_name(symbols_.entries[index], symbols_.strings).value_or(std::string_view());
    }

    NameInfo& add(Part& table, uint32_t digest, uint64_t key, uint32_t index) {
        for (size_t at = key & (table.size - 1);; at = (at + 1) & (table.size - 1)) {
            Slot& slot = table.slots[at];
            if (slot.name == 0) {
                NameInfo& info = table.infos[table.names++];
                info.symbol = index;
                slot = {digest, static_cast<uint32_t>(table.names)};
                return info;
            }
            NameInfo& info = table.infos[slot.name - 1];
            if (slot.digest == digest && name_of(info.symbol) == name_of(index)) return info;
        }
    }

    // The digest's bits spread over a word: the part, the filter's bit and the slot are taken
    // from different bits of it.
    static uint64_t key_of(uint32_t digest) { return (uint64_t{digest} + 1) * 0x9E3779B97F4A7C15u; }
    // No division on these paths, which every defined external symbol takes: the part from a
    // product, the bit by a mask (filter_part_bits_ is a power of two).
    unsigned part_of(uint64_t key) const {
        return static_cast<unsigned>(((key >> 32) * parts_.size()) >> 32);
    }
    // Each part owns whole words of the filter.
    size_t filter_bit(unsigned part, uint64_t key) const {
        return part * filter_part_bits_ + ((key >> 40) & (filter_part_bits_ - 1));
    }

    const SymbolTable& symbols_;
    std::vector<Part> parts_;
    size_t filter_part_bits_ = 64;
    std::vector<uint64_t> filter_;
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
    // the entries are stepped through once to find where. The symbols that cost most (the named
    // ones, in PE output hashed) gather where the table ends, in entries without auxiliary ones:
    // there are four times as many shares as threads, which the threads take as they come free.
    const unsigned threads = symbol_shares(count_);
    const unsigned shares = threads > 1 ? threads * 4 : 1;
    std::vector<uint64_t> starts(shares + 1, count_);
    starts[0] = 0;
    uint64_t index = 0;
    for (unsigned next = 1; next < shares; ++next) {
        const uint64_t cut = share_bounds(count_, shares, next).begin;
        while (index < cut) index += 1 + uint64_t{symbols.entries[index].n_numaux};
        starts[next] = std::min<uint64_t>(index, count_);
    }
    std::vector<ShareFinds> finds(shares);
    run_in_shares(count_, shares, [&](unsigned c, uint64_t, uint64_t) {
        ShareFinds& found = finds[c];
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
            Record digest = 0;
            if (pe && is_public) {
                // Each name that may take part in the matching is hashed here, once, while its
                // entry and its first bytes are at hand. A name without its terminator takes no
                // part: the walk ends the run on it.
                const bool stands_in =
                    (entry.is_external() && entry.is_undefined() && entry.n_value == 0) ||
                    entry.is_weak_external();
                if (!stands_in && is_weak_helper(entry, symbols.strings)) {
                    is_public = false;
                    if (entry.n_scnum > 0) found.helpers.push_back(at);
                }
                if (stands_in || (entry.is_external() && !entry.is_undefined())) {
                    if (const std::optional<HashedName> name =
                            hashed_name(entry, symbols.strings)) {
                        if (stands_in)
                            found.stand_ins.push_back(
                                {at, digest_of(name->hash), entry.is_weak_external()});
                        else
                            digest = digest_bit | (Record{digest_of(name->hash)} << digest_shift);
                    }
                }
            }
            records_[at] =
                Record{entry.n_value} | (Record{static_cast<uint8_t>(place)} << place_shift) |
                (is_public ? public_bit : 0) | (entry.is_external() ? external_bit : 0) | digest;
            cleared = uint64_t{at} + 1;
        }
        while (cleared < starts[c + 1]) records_[cleared++] = 0;
    });
    for (const ShareFinds& found : finds) any_absolute_ = any_absolute_ || found.any_absolute;
    if (!pe) return;

    size_t stand_in_count = 0;
    for (const ShareFinds& found : finds) stand_in_count += found.stand_ins.size();
    if (stand_in_count == 0) return;
    // A few thousand names are filed faster than helpers are woken for them.
    const unsigned name_shares = stand_in_shares(static_cast<uint32_t>(stand_in_count));
    StandInNames names(symbols, stand_in_count, name_shares);
    run_shares(name_shares, [&](unsigned part) noexcept { names.fill(part, finds); });
    if (!names.complete()) throw std::bad_alloc();
    // What the output defines under those names: every defined external symbol's digest is
    // looked up, in as many shares as the first pass (they gather where the table begins).
    run_in_shares(count_, shares, [&](unsigned, uint64_t begin, uint64_t end) noexcept {
        for (uint64_t at = begin; at < end; ++at) {
            const Record record = records_[at];
            if ((record & digest_bit) == 0) continue;
            if (NameInfo* name = names.find_symbol(static_cast<uint32_t>(record >> digest_shift),
                                                   static_cast<uint32_t>(at)))
                keep_first(name->definition, static_cast<uint32_t>(at));
        }
    });
    for (const ShareFinds& found : finds)
        for (uint32_t at : found.helpers) {
            // ".weak.NAME." and anything: NAME may hold dots of its own.
            const std::string_view rest =
                symbol_name(symbols, at)->substr(weak_helper_prefix.size());
            for (size_t dot = rest.find('.'); dot != std::string_view::npos;
                 dot = rest.find('.', dot + 1)) {
                NameInfo* name = names.find(rest.substr(0, dot));
                if (name != nullptr && name->has_weak) keep_first(name->weak_default, at);
            }
        }
    // Each stand-in's record is written by one share; the records read are of defined symbols,
    // which stand for nothing.
    const auto resolve = [&](unsigned c) noexcept {
        for (const StandIn& stand_in : finds[c].stand_ins) {
            const uint32_t definition = stand_in.name->definition.load(std::memory_order_relaxed);
            const uint32_t weak_default =
                stand_in.name->weak_default.load(std::memory_order_relaxed);
            const uint32_t target = definition != no_symbol ? definition : weak_default;
            if (target == no_symbol) continue;
            // The symbol's place and value, not its name: the walk skips it, but for a weak
            // external that stands for its default, exported under the weak external's name.
            const Record stands_for = records_[target] & (value_mask | place_mask);
            const bool exported_default = definition == no_symbol && stand_in.weak;
            records_[stand_in.index] =
                exported_default ? stands_for | public_bit | external_bit : stands_for;
        }
    };
    if (name_shares == 1) {
        for (unsigned c = 0; c < shares; ++c) resolve(c);
    } else {
        run_shares(shares, resolve);
    }
}

}  // namespace plk
