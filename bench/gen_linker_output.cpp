// plk_gen: writes synthetic linker outputs shaped like what GNU ld -r writes for the module linker
// script (one section, per-object section symbols with auxiliary entries, long names in the string
// table, the relocation-count extension beyond 65,535 entries), together with a manifest of what
// a module built from them must hold. Everything follows from the seed.
//
// By default the output is classic COFF: its fields already hold what the module stores. With
// --pe it is the PE flavour: PE section flags, only absolute and PC-relative relocations, and
// each field holding only the addend relative to the symbol its relocation names (a PC-relative
// field to an undefined symbol the bare addend), as that linker leaves them.
//
// The relocation table comes in order of offset, as one link of compiled objects writes it. With
// --shuffled it comes in another order (a seeded shuffle of the whole table), and about one field
// in 64 is the field of two relocations, each adding its part (hand-written assembly, or objects
// merged in another order); the manifest follows the table's order, as the module does.
//
//   plk_gen output --out FILE --manifest FILE [--file-size BYTES] [--relocs N] [--symbols N]
//                  [--undefined N] [--exports N] [--objects N] [--frames] [--pe] [--shuffled]
//                  [--seed N] [--def FILE]
//   plk_gen frame-objects --dir DIR --count N
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench_bytes.hpp"
#include "testlib/coff_builder.hpp"
#include "testlib/le_bytes.hpp"

namespace {

using namespace plk::test;
using namespace plk::test::coff;

constexpr uint16_t type_function = 0x20;
constexpr uint32_t classic_section_flags = 0x20;   // STYP_TEXT
constexpr uint32_t pe_section_flags = 0xE0600060;  // code, data, align 32, read/write/execute
// The tool refuses more than 65,535 references of one kind to one unresolved symbol.
constexpr uint32_t max_refs_per_symbol = 60000;

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "plk_gen: %s\n", message.c_str());
    std::exit(2);
}

enum class Kind : uint8_t {
    function_export,
    data_export,
    section,
    static_symbol,
    undefined,
    unreferenced,
    script,
};

struct Symbol {
    std::string name;
    Kind kind;
    uint8_t sclass = c_ext;
    uint8_t numaux = 0;
    uint16_t type = 0;
    int16_t scnum = 1;
    uint32_t value = 0;
    uint32_t aux_length = 0;  // scnlen of a section symbol's auxiliary entry
    uint32_t object = 0;      // input object it came from (section, function, static symbols)
    uint32_t index = 0;       // symbol-table index, auxiliary entries counted
};

struct Relocation {
    uint32_t vaddr;
    uint32_t symbol;  // position in the symbol list
    uint16_t type;
};

struct Params {
    std::string out, manifest, def;
    uint64_t file_size = 100u << 20;
    uint32_t relocs = 1000000;
    std::optional<uint32_t> symbols;
    std::optional<uint32_t> exports;
    uint32_t undefined = 50000;
    uint32_t objects = 1000;
    bool frames = false;
    bool pe = false;
    bool shuffled = false;
    uint64_t seed = 1;
};

const char* const words[] = {"core",    "io",     "net",       "gfx",      "Session", "Parser",
                             "Buffer",  "detail", "impl",      "Matrix",   "Widget",  "Stream",
                             "Channel", "Cache",  "Allocator", "Registry", "Visitor", "Node"};
constexpr size_t word_count = sizeof words / sizeof words[0];

std::string base36(uint64_t v, size_t min_width = 1) {
    std::string digits;
    do {
        digits.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
        v /= 36;
    } while (v > 0);
    while (digits.size() < min_width) digits.push_back('0');
    return std::string(digits.rbegin(), digits.rend());
}

// Itanium-style nested name: __ZN<len>bench<len>word...<len><tag>E<suffix>.
std::string mangled(bench::Random& rng, const char* space, const std::string& tag,
                    const char* suffix) {
    std::string name = "__ZN" + std::to_string(std::strlen(space)) + space;
    int depth = 1 + static_cast<int>(rng.below(3));
    for (int d = 0; d < depth; ++d) {
        const char* w = words[rng.below(word_count)];
        name += std::to_string(std::strlen(w)) + w;
    }
    name += std::to_string(tag.size()) + tag + "E" + suffix;
    return name;
}

std::string function_export_name(bench::Random& rng, uint32_t i) {
    uint64_t pick = rng.below(100);
    if (pick < 5) return "_e" + base36(i, 6);  // exactly 8 characters: inline, no terminator
    if (pick < 10) return "_x" + base36(i);    // short inline name
    static const char* const suffixes[] = {"v", "i", "PKc", "RKS_", "ij"};
    return mangled(rng, "bench", "m" + base36(i), suffixes[rng.below(5)]);
}

std::string data_export_name(bench::Random& rng, uint32_t i) {
    if (rng.below(2) == 0)
        return "_data_" + std::string(words[rng.below(word_count)]) + "_" + base36(i);
    return mangled(rng, "table", "d" + base36(i), "");
}

std::string undefined_name(bench::Random& rng, uint32_t i) {
    if (rng.below(3) == 0) return "_host_" + std::string(words[rng.below(word_count)]) + base36(i);
    return mangled(rng, "host", "u" + base36(i), "v");
}

struct Layout {
    uint32_t section_size = 0;
    uint32_t text_start = 0, text_len = 0;
    uint32_t rdata_start = 0, rdata_len = 0;
    uint32_t data_start = 0, data_len = 0;
    uint32_t tables_at = 0;  // the (empty) constructor and destructor tables
    uint32_t eh_start = 0, eh_len = 0;
    uint32_t bss_start = 0;
};

uint32_t chunk_start(uint32_t start, uint32_t len, uint32_t objects, uint32_t o) {
    return start + static_cast<uint32_t>(static_cast<uint64_t>(len) * o / objects);
}
uint32_t chunk_len(uint32_t start, uint32_t len, uint32_t objects, uint32_t o) {
    return chunk_start(start, len, objects, o + 1) - chunk_start(start, len, objects, o);
}

struct Generated {
    std::vector<Symbol> symbols;
    std::vector<Relocation> relocations;
    Layout layout;
    std::vector<uint8_t> section;  // as the module stores it
    std::vector<uint8_t> stored;   // as the linker output stores it (PE flavour; else empty)
    bool pe = false;
};

Generated generate(const Params& p) {
    bench::Random rng(p.seed);
    Generated g;
    const uint32_t k = std::max<uint32_t>(1, p.objects);
    const uint32_t sections_per_object = p.frames ? 5 : 4;
    const uint32_t script_symbols = 6;
    const uint32_t undefined = p.undefined;
    const uint32_t unreferenced = undefined / 50;
    uint32_t statics, exports;
    if (p.exports) {
        exports = *p.exports;
        statics = exports / 20;
    } else {
        uint32_t total = p.symbols.value_or(300000);
        statics = total / 20;
        uint64_t fixed =
            uint64_t{sections_per_object} * k + undefined + unreferenced + statics + script_symbols;
        if (fixed > total) die("--symbols is too small for the objects and undefined symbols");
        exports = static_cast<uint32_t>(total - fixed);
    }
    const uint32_t function_exports = exports / 2;
    const uint32_t data_exports = exports - function_exports;
    if (p.relocs < undefined) die("--relocs must be at least --undefined");

    // Table order as ld -r writes it: per input object its functions, section symbols and
    // statics; then one pool of data symbols, undefined symbols and the script's symbols.
    std::vector<uint32_t> order(k);
    for (uint32_t o = 0; o < k; ++o) order[o] = o;
    for (uint32_t o = k; o > 1; --o) std::swap(order[o - 1], order[rng.below(o)]);
    uint32_t next_function = 0, next_static = 0;
    static const char* const section_names[] = {".text", ".data", ".bss", ".rdata$zzz",
                                                ".eh_frame"};
    for (uint32_t o : order) {
        uint32_t fn = function_exports / k + (o < function_exports % k ? 1 : 0);
        uint32_t st = statics / k + (o < statics % k ? 1 : 0);
        for (uint32_t f = 0; f < fn; ++f) {
            Symbol s{function_export_name(rng, next_function++), Kind::function_export};
            s.numaux = 1;
            s.type = type_function;
            s.object = o;
            g.symbols.push_back(std::move(s));
        }
        for (uint32_t n = 0; n < sections_per_object; ++n) {
            Symbol s{section_names[n], Kind::section};
            s.sclass = c_stat;
            s.numaux = 1;
            s.object = o;
            s.value = n;  // which area, resolved below
            g.symbols.push_back(std::move(s));
        }
        for (uint32_t t = 0; t < st; ++t) {
            Symbol s{"_static_" + std::string(words[rng.below(word_count)]) + base36(next_static++),
                     Kind::static_symbol};
            s.sclass = c_stat;
            s.numaux = 1;
            s.type = type_function;
            s.object = o;
            g.symbols.push_back(std::move(s));
        }
    }
    std::vector<Symbol> pool;
    for (uint32_t i = 0; i < data_exports; ++i)
        pool.push_back({data_export_name(rng, i), Kind::data_export});
    for (uint32_t i = 0; i < undefined; ++i) {
        Symbol s{undefined_name(rng, i), Kind::undefined};
        s.scnum = 0;
        s.type = rng.below(2) ? type_function : 0;
        pool.push_back(std::move(s));
    }
    for (uint32_t i = 0; i < unreferenced; ++i) {
        Symbol s{"_unused_" + base36(i), Kind::unreferenced};
        s.scnum = 0;
        pool.push_back(std::move(s));
    }
    static const char* const script_names[] = {"zorva_first_ctor",    "zorva_last_ctor",
                                               "zorva_first_dtor",    "zorva_last_dtor",
                                               "___EH_FRAME_BEGIN__", "___EH_FRAME_END__"};
    for (uint32_t n = 0; n < script_symbols; ++n) {
        Symbol s{script_names[n], Kind::script};
        s.value = n;
        pool.push_back(std::move(s));
    }
    for (size_t i = pool.size(); i > 1; --i) std::swap(pool[i - 1], pool[rng.below(i)]);
    for (Symbol& s : pool) g.symbols.push_back(std::move(s));

    uint64_t entries = 0, strings = 4;
    for (Symbol& s : g.symbols) {
        s.index = static_cast<uint32_t>(entries);
        entries += 1 + s.numaux;
        if (s.name.size() > 8) strings += s.name.size() + 1;
    }
    uint64_t stored_relocs = p.relocs + (p.relocs > 0xFFFF ? 1 : 0);  // the count entry
    uint64_t tables = file_header_size + section_header_size + relocation_size * stored_relocs +
                      symbol_size * entries + strings;
    uint64_t minimum_section = 8ull * p.relocs + 64ull * k + 4096;
    if (p.file_size < tables + minimum_section)
        die("--file-size leaves too little room for the section; at least " +
            std::to_string(tables + minimum_section) + " bytes are needed");
    uint64_t section_size = (p.file_size - tables) & ~uint64_t{15};
    if (section_size > 0xFFFFFFF0u) die("the section would exceed 4 GB");

    // The section as the linker script lays it out: code, read-only data, data, the (empty)
    // constructor and destructor tables, the frame tables, a zero word, then uninitialised data.
    Layout& l = g.layout;
    l.section_size = static_cast<uint32_t>(section_size);
    uint32_t eh_len = p.frames ? 32 * k : 0;
    uint32_t room = l.section_size - eh_len - 64;
    l.text_len = room / 100 * 55;
    l.rdata_len = room / 100 * 10;
    l.data_len = room / 100 * 25;
    l.text_start = 0;
    l.rdata_start = l.text_start + l.text_len;
    l.data_start = l.rdata_start + l.rdata_len;
    l.tables_at = (l.data_start + l.data_len + 3) & ~3u;
    l.eh_start = l.tables_at;
    l.eh_len = eh_len;
    l.bss_start = (l.eh_start + eh_len + 4 + 15) & ~15u;
    const uint32_t bss_len = l.section_size - l.bss_start;

    for (Symbol& s : g.symbols) {
        switch (s.kind) {
            case Kind::function_export:
            case Kind::static_symbol: {
                uint32_t len =
                    std::max<uint32_t>(1, chunk_len(l.text_start, l.text_len, k, s.object));
                s.value = chunk_start(l.text_start, l.text_len, k, s.object) +
                          static_cast<uint32_t>(rng.below(len));
                break;
            }
            case Kind::data_export:
                s.value = rng.below(5) == 0
                              ? l.bss_start + static_cast<uint32_t>(rng.below(bss_len))
                              : l.data_start + static_cast<uint32_t>(rng.below(l.data_len));
                break;
            case Kind::section: {
                uint32_t area = s.value;
                uint32_t starts[] = {l.text_start, l.data_start, l.bss_start, l.rdata_start,
                                     l.eh_start};
                uint32_t lens[] = {l.text_len, l.data_len, bss_len, l.rdata_len, l.eh_len};
                s.value = chunk_start(starts[area], lens[area], k, s.object);
                s.aux_length = chunk_len(starts[area], lens[area], k, s.object);
                break;
            }
            case Kind::script:
                // Equal bounds mean an absent table; the frame table is present only with --frames.
                s.value = s.value == 5 ? l.eh_start + l.eh_len : l.tables_at;
                break;
            case Kind::undefined:
            case Kind::unreferenced:
                break;
        }
    }

    // Relocation targets: every referenced undefined symbol at least once, some of them often;
    // the rest go to section symbols and defined symbols, as compiled code refers to them.
    std::vector<uint32_t> undefined_at, section_at, defined_at;
    for (uint32_t i = 0; i < g.symbols.size(); ++i) {
        Kind kind = g.symbols[i].kind;
        if (kind == Kind::undefined) undefined_at.push_back(i);
        if (kind == Kind::section && g.symbols[i].name != ".eh_frame") section_at.push_back(i);
        if (kind == Kind::function_export || kind == Kind::data_export ||
            kind == Kind::static_symbol)
            defined_at.push_back(i);
    }
    if (section_at.empty()) die("no section symbols");
    uint32_t undefined_refs =
        std::min<uint32_t>(p.relocs, std::max<uint32_t>(undefined, p.relocs / 5 * 2));
    if (undefined > 0 && undefined_refs / undefined >= max_refs_per_symbol)
        die("too many relocations per undefined symbol");
    std::vector<uint32_t> target(p.relocs);
    std::vector<uint32_t> refs(undefined, 0);
    for (uint32_t i = 0; i < p.relocs; ++i) {
        if (i < undefined) {
            target[i] = i;
        } else if (i < undefined_refs) {
            double u = rng.unit();
            auto j = static_cast<uint32_t>(u * u * u * undefined);
            while (refs[j] >= max_refs_per_symbol) j = static_cast<uint32_t>(rng.below(undefined));
            target[i] = j;
        } else {
            target[i] = UINT32_MAX;  // decided below
        }
        if (target[i] != UINT32_MAX) ++refs[target[i]];
    }
    for (uint32_t i = p.relocs; i > 1; --i) std::swap(target[i - 1], target[rng.below(i)]);

    uint32_t reloc_area = l.bss_start - 4;
    double gap = static_cast<double>(reloc_area) / p.relocs;
    auto whole_gap = static_cast<uint32_t>(gap);
    if (whole_gap < 4) die("the relocations do not fit into the section");
    g.relocations.reserve(p.relocs);
    for (uint32_t i = 0; i < p.relocs; ++i) {
        uint32_t vaddr =
            static_cast<uint32_t>(i * gap) + static_cast<uint32_t>(rng.below(whole_gap - 3));
        Relocation r{vaddr, 0, reloc_addr32};
        if (target[i] != UINT32_MAX) {
            r.symbol = undefined_at[target[i]];
            r.type = rng.below(10) < 7 ? reloc_rel32 : reloc_addr32;
        } else {
            uint64_t pick = rng.below(1000);
            bool to_section = pick < 700 || defined_at.empty();
            r.symbol = to_section ? section_at[rng.below(section_at.size())]
                                  : defined_at[rng.below(defined_at.size())];
            if (pick < 499)
                r.type = reloc_addr32;
            else if (pick < 500)
                r.type = p.pe ? reloc_addr32 : reloc_dir32nb;
            else if (pick < 700)
                r.type = reloc_rel32;
            else if (pick < 850)
                r.type = reloc_addr32;
            else
                r.type = reloc_rel32;
        }
        g.relocations.push_back(r);
    }
    if (p.shuffled) {
        // A source of its own, so that the rest of the file is the same as in order.
        bench::Random mix(p.seed ^ 0x73687566666C6564ull);
        bool twin = false;  // relocation i - 1 took the field before it
        for (size_t i = 1; i < g.relocations.size(); ++i) {
            twin = !twin && mix.below(64) == 0;
            if (twin) g.relocations[i].vaddr = g.relocations[i - 1].vaddr;
        }
        for (size_t i = g.relocations.size(); i > 1; --i)
            std::swap(g.relocations[i - 1], g.relocations[mix.below(i)]);
    }

    // Contents: code and data bytes from the seed, uninitialised data stored as zeros.
    g.section.assign(l.section_size, 0);
    for (uint32_t at = 0; at + 8 <= l.bss_start; at += 8) {
        uint64_t v = rng.next();
        std::memcpy(g.section.data() + at, &v, 8);
    }
    g.pe = p.pe;
    if (p.pe) {
        // Each field as that linker leaves it: the module's value less what bringing it to the
        // module's shape adds, for each relocation of the field (fields do not overlap in part).
        g.stored = g.section;
        for (const Relocation& r : g.relocations) {
            const Symbol& s = g.symbols[r.symbol];
            const uint32_t value = s.scnum != 0 ? s.value : 0;
            const uint32_t adjustment = r.type == reloc_rel32 ? value - (r.vaddr + 4) : value;
            uint8_t* field = g.stored.data() + r.vaddr;
            set_u32(field, get_u32(field) - adjustment);
        }
    }
    return g;
}

// The linker output, written by the test library's COFF writer. The section's contents move
// into it: the manifest is made before.
std::vector<uint8_t> write_coff(Generated& g) {
    CoffBuilder b;
    CoffSection section;
    section.contents = std::move(g.pe ? g.stored : g.section);
    section.flags = g.pe ? pe_section_flags : classic_section_flags;
    section.relocations.reserve(g.relocations.size());
    for (const Relocation& r : g.relocations)
        section.relocations.push_back({r.vaddr, g.symbols[r.symbol].index, r.type});
    b.sections.push_back(std::move(section));
    b.symbols.reserve(g.symbols.size());
    for (const Symbol& s : g.symbols) {
        CoffSymbol symbol{.name = s.name,
                          .value = s.value,
                          .scnum = s.scnum,
                          .sclass = s.sclass,
                          .numaux = s.numaux,
                          .type = s.type};
        if (s.kind == Kind::section) symbol.aux = section_aux(s.aux_length);
        b.symbols.push_back(std::move(symbol));
    }
    return b.build();
}

bool is_exported(const Symbol& s) {
    return s.kind == Kind::function_export || s.kind == Kind::data_export;
}

// What a module built from the output must hold, in the module's own orders.
std::string write_manifest(const Generated& g) {
    const Layout& l = g.layout;
    std::string m;
    m.reserve(64u << 20);
    char line[96];
    m += "plk-bench-manifest 1\n";
    m += "section_size " + std::to_string(l.section_size) + "\n";
    m += "bss_start " + std::to_string(l.bss_start) + "\n";
    std::snprintf(line, sizeof line, "stored_hash %016" PRIx64 "\n",
                  bench::fnv1a(g.section.data(), l.bss_start));
    m += line;
    m += "init_offset -1\nfini_offset -1\n";

    size_t exports = 0;
    for (const Symbol& s : g.symbols) exports += is_exported(s);
    m += "exports " + std::to_string(exports) + "\n";
    for (const Symbol& s : g.symbols)
        if (is_exported(s)) m += std::to_string(s.value) + " " + s.name + "\n";

    // Relocations grouped by target symbol, in relocation order.
    std::vector<uint32_t> first(g.symbols.size() + 1, 0);
    for (const Relocation& r : g.relocations) ++first[r.symbol + 1];
    for (size_t i = 1; i < first.size(); ++i) first[i] += first[i - 1];
    std::vector<uint32_t> by_symbol(g.relocations.size());
    std::vector<uint32_t> fill(first.begin(), first.end() - 1);
    for (uint32_t j = 0; j < g.relocations.size(); ++j)
        by_symbol[fill[g.relocations[j].symbol]++] = j;

    size_t unresolved = 0;
    for (uint32_t i = 0; i < g.symbols.size(); ++i)
        if (g.symbols[i].kind == Kind::undefined && first[i + 1] > first[i]) ++unresolved;
    m += "unresolved " + std::to_string(unresolved) + "\n";
    for (uint32_t i = 0; i < g.symbols.size(); ++i) {
        if (g.symbols[i].kind != Kind::undefined || first[i + 1] == first[i]) continue;
        std::vector<uint32_t> rel, abs;
        for (uint32_t at = first[i]; at < first[i + 1]; ++at) {
            const Relocation& r = g.relocations[by_symbol[at]];
            (r.type == reloc_rel32 ? rel : abs).push_back(r.vaddr);
        }
        std::reverse(abs.begin(), abs.end());
        m += g.symbols[i].name + " " + std::to_string(rel.size()) + " " +
             std::to_string(abs.size()) + "\n";
        std::string offsets;
        for (uint32_t v : rel) offsets += std::to_string(v) + " ";
        for (uint32_t v : abs) offsets += std::to_string(v) + " ";
        offsets.back() = '\n';
        m += offsets;
    }

    size_t kept = 0;
    for (const Relocation& r : g.relocations)
        kept += r.type != reloc_rel32 && g.symbols[r.symbol].kind != Kind::undefined;
    m += "relocations " + std::to_string(kept) + "\n";
    for (const Relocation& r : g.relocations)
        if (r.type != reloc_rel32 && g.symbols[r.symbol].kind != Kind::undefined)
            m += std::to_string(r.vaddr) + "\n";
    m += "end\n";
    return m;
}

// A .def file with the same exports, for the import-library comparison. i386 tools add the
// leading underscore of C names themselves, so one is taken off here.
std::string write_def(const Generated& g) {
    std::string d = "LIBRARY bench_imp.dll\nEXPORTS\n";
    for (const Symbol& s : g.symbols) {
        if (!is_exported(s)) continue;
        d += "  " + (s.name[0] == '_' ? s.name.substr(1) : s.name) + "\n";
    }
    return d;
}

// A small input object with a code section and a frame section that begins with a "zR" CIE, as
// i686 gcc writes them.
std::vector<uint8_t> frame_object(uint32_t number) {
    CoffBuilder b;
    b.sections.push_back({.name = ".text",
                          .contents = {0x55, 0x89, 0xE5, 0x5D, 0xC3, 0x90, 0x90, 0x90, 0x90, 0x90,
                                       0x90, 0x90, 0x90, 0x90, 0x90, 0x90},
                          .flags = 0x60500020});
    // ".eh_frame" is longer than 8 bytes: the header names it by its string-table offset, where
    // the section symbol's name is the first.
    b.sections.push_back(
        {.name = "/4",
         .contents = {0x14, 0,    0,    0,    0,    0,    0,    0,    0x01, 'z',  'R', 0,
                      0x01, 0x7C, 0x08, 0x01, 0x1B, 0x0C, 0x04, 0x04, 0x88, 0x01, 0,   0},
         .flags = 0x40300040});
    for (int16_t n : {1, 2}) {
        const CoffSection& section = b.sections[n - 1];
        const auto length = static_cast<uint32_t>(section.contents.size());
        b.add_symbol({.name = n == 1 ? ".text" : ".eh_frame",
                      .scnum = n,
                      .sclass = c_stat,
                      .numaux = 1,
                      .aux = section_aux(length)});
    }
    b.add_symbol({.name = "_frame_fn_" + std::to_string(number)});
    return b.build();
}

uint64_t number(const std::string& option, const char* text) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 0);
    if (!*text || *end || errno) die("bad number for " + option + ": " + text);
    return v;
}

uint32_t number32(const std::string& option, const char* text) {
    uint64_t v = number(option, text);
    if (v > UINT32_MAX) die(option + " is too large");
    return static_cast<uint32_t>(v);
}

int run_output(int argc, char** argv) {
    Params p;
    for (int i = 2; i < argc; ++i) {
        std::string opt = argv[i];
        if (opt == "--frames" || opt == "--pe" || opt == "--shuffled") {
            (opt == "--pe" ? p.pe : opt == "--frames" ? p.frames : p.shuffled) = true;
            continue;
        }
        if (i + 1 >= argc) die(opt + " needs a value");
        const char* v = argv[++i];
        if (opt == "--out")
            p.out = v;
        else if (opt == "--manifest")
            p.manifest = v;
        else if (opt == "--def")
            p.def = v;
        else if (opt == "--file-size")
            p.file_size = number(opt, v);
        else if (opt == "--relocs")
            p.relocs = number32(opt, v);
        else if (opt == "--symbols")
            p.symbols = number32(opt, v);
        else if (opt == "--exports")
            p.exports = number32(opt, v);
        else if (opt == "--undefined")
            p.undefined = number32(opt, v);
        else if (opt == "--objects")
            p.objects = number32(opt, v);
        else if (opt == "--seed")
            p.seed = number(opt, v);
        else
            die("unknown option " + opt);
    }
    if (p.out.empty() || p.manifest.empty()) die("--out and --manifest are required");
    if (p.relocs == 0) die("--relocs must be above 0");
    Generated g = generate(p);
    std::string manifest = write_manifest(g);
    if (!write_file(p.manifest, manifest.data(), manifest.size()))
        die("cannot write " + p.manifest);
    if (!p.def.empty()) {
        std::string def = write_def(g);
        if (!write_file(p.def, def.data(), def.size())) die("cannot write " + p.def);
    }
    if (!write_file(p.out, write_coff(g))) die("cannot write " + p.out);
    return 0;
}

int run_frame_objects(int argc, char** argv) {
    std::string dir;
    uint32_t count = 0;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        if (opt == "--dir")
            dir = argv[i + 1];
        else if (opt == "--count")
            count = number32(opt, argv[i + 1]);
        else
            die("unknown option " + opt);
    }
    if (dir.empty()) die("--dir is required");
    for (uint32_t n = 0; n < count; ++n) {
        char file[32];
        std::snprintf(file, sizeof file, "/frame%04u.o", n);
        std::vector<uint8_t> object = frame_object(n);
        if (!write_file(dir + file, object)) die("cannot write " + dir + file);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "output") return run_output(argc, argv);
    if (mode == "frame-objects") return run_frame_objects(argc, argv);
    std::fprintf(
        stderr,
        "usage: plk_gen output --out FILE --manifest FILE [--file-size BYTES] [--relocs N]\n"
        "               [--symbols N | --exports N] [--undefined N] [--objects N]\n"
        "               [--frames] [--pe] [--shuffled] [--seed N] [--def FILE]\n"
        "       plk_gen frame-objects --dir DIR --count N\n");
    return 2;
}
