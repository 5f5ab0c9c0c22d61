// plk_verify: checks a built extended module byte by byte against the manifest plk_gen wrote for
// its linker output. It reads the module on its own, with nothing of the tool's code.
//
//   plk_verify MODULE MANIFEST [--dep NAME]... [--description TEXT] [--exports-listing FILE]
//
// Status 0 when everything matches; 1 with the first differences on standard error otherwise.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench_bytes.hpp"

namespace {

constexpr uint32_t header_size = 80;
constexpr int max_reported = 10;

int problems = 0;

void problem(const std::string& text) {
    if (problems++ < max_reported) std::fprintf(stderr, "plk_verify: %s\n", text.c_str());
}

[[noreturn]] void die(const std::string& text) {
    std::fprintf(stderr, "plk_verify: %s\n", text.c_str());
    std::exit(1);
}

// Whitespace-separated words of the manifest, read in order.
class Words {
  public:
    explicit Words(const std::vector<uint8_t>& text) : text_(text) {}
    std::string_view next() {
        while (at_ < text_.size() && std::strchr(" \n\t\r", text_[at_])) ++at_;
        size_t start = at_;
        while (at_ < text_.size() && !std::strchr(" \n\t\r", text_[at_])) ++at_;
        if (start == at_) die("manifest ends early");
        return {reinterpret_cast<const char*>(text_.data()) + start, at_ - start};
    }
    void expect(std::string_view word) {
        if (next() != word) die("manifest: expected `" + std::string(word) + "'");
    }
    int64_t integer() {
        std::string w(next());
        char* end = nullptr;
        long long v = std::strtoll(w.c_str(), &end, 10);
        if (*end) die("manifest: bad number " + w);
        return v;
    }
    std::string_view keyed(std::string_view key) {
        expect(key);
        return next();
    }
    int64_t keyed_integer(std::string_view key) {
        expect(key);
        return integer();
    }

  private:
    const std::vector<uint8_t>& text_;
    size_t at_ = 0;
};

// Bounds-checked reads of the module.
class Module {
  public:
    explicit Module(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    size_t size() const { return bytes_.size(); }
    const uint8_t* data() const { return bytes_.data(); }
    bool has(uint64_t offset, uint64_t length) const {
        return offset <= bytes_.size() && length <= bytes_.size() - offset;
    }
    uint32_t u32(uint64_t offset) const {
        if (!has(offset, 4)) die("module: read beyond its end at " + std::to_string(offset));
        return bench::get_u32(bytes_.data() + offset);
    }
    uint16_t u16(uint64_t offset) const {
        if (!has(offset, 2)) die("module: read beyond its end at " + std::to_string(offset));
        return bench::get_u16(bytes_.data() + offset);
    }
    // The zero-terminated name at `offset`, which must end before `limit`.
    std::string_view name(uint64_t offset, uint64_t limit) const {
        if (limit > bytes_.size()) limit = bytes_.size();
        const uint8_t* start = bytes_.data() + offset;
        if (offset >= limit) die("module: name beyond its table at " + std::to_string(offset));
        const void* end = std::memchr(start, 0, limit - offset);
        if (!end) die("module: name without terminator at " + std::to_string(offset));
        return {reinterpret_cast<const char*>(start),
                static_cast<size_t>(static_cast<const uint8_t*>(end) - start)};
    }

  private:
    std::vector<uint8_t> bytes_;
};

void check_equal(const char* what, int64_t got, int64_t want) {
    if (got != want)
        problem(std::string(what) + ": " + std::to_string(got) + ", expected " +
                std::to_string(want));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: plk_verify MODULE MANIFEST [--dep NAME]... [--description TEXT]\n"
                     "                  [--exports-listing FILE]\n");
        return 2;
    }
    std::vector<std::string> deps;
    const char* description = nullptr;
    const char* listing = nullptr;
    for (int i = 3; i < argc; ++i) {
        std::string opt = argv[i];
        if (i + 1 >= argc) die(opt + " needs a value");
        if (opt == "--dep")
            deps.push_back(argv[++i]);
        else if (opt == "--description")
            description = argv[++i];
        else if (opt == "--exports-listing")
            listing = argv[++i];
        else
            die("unknown option " + opt);
    }
    std::vector<uint8_t> module_bytes, manifest_bytes;
    if (!bench::read_whole_file(argv[1], module_bytes)) die(std::string("cannot read ") + argv[1]);
    if (!bench::read_whole_file(argv[2], manifest_bytes))
        die(std::string("cannot read ") + argv[2]);
    Module m(std::move(module_bytes));
    Words w(manifest_bytes);
    w.expect("plk-bench-manifest");
    w.expect("1");

    if (!m.has(0, header_size)) die("module shorter than its header");
    if (std::memcmp(m.data(), "PLK1", 4) != 0) problem("magic is not PLK1");
    const uint32_t section_offset = m.u32(4);
    check_equal("element_size", static_cast<int32_t>(m.u32(8)), -1);
    const uint32_t reloc_count = m.u32(12);
    check_equal("header_size", m.u32(16), header_size);
    check_equal("version_major", m.data()[20], 1);
    check_equal("version_minor", m.data()[21], 0);
    check_equal("flags", m.u16(22), 0);
    const uint32_t reloc_offset = m.u32(24);
    const uint32_t export_count = m.u32(28);
    check_equal("export_table_offset", m.u32(32), header_size);
    const uint32_t export_size = m.u32(36);
    const uint32_t dep_count = m.u32(40);
    const uint32_t dep_offset = m.u32(44);
    const uint32_t dep_size = m.u32(48);
    const uint32_t unres_count = m.u32(52);
    const uint32_t unres_offset = m.u32(56);
    const uint32_t unres_size = m.u32(60);
    const uint32_t section_size = m.u32(64);
    const uint32_t section_file_size = m.u32(68);

    check_equal("section_size", section_size, w.keyed_integer("section_size"));
    check_equal("section_file_size (start of uninitialised data)", section_file_size,
                w.keyed_integer("bss_start"));
    std::string want_hash(w.keyed("stored_hash"));
    check_equal("init_offset", static_cast<int32_t>(m.u32(72)), w.keyed_integer("init_offset"));
    check_equal("fini_offset", static_cast<int32_t>(m.u32(76)), w.keyed_integer("fini_offset"));

    // Layout: every part directly behind the previous one, the image on a 16-byte boundary.
    check_equal("section_offset", section_offset,
                (header_size + uint64_t{export_size} + 15) & ~15ull);
    check_equal("dependency_table_offset", dep_offset,
                uint64_t{section_offset} + section_file_size);
    check_equal("unresolved_table_offset", unres_offset, uint64_t{dep_offset} + dep_size);
    check_equal("reloc_table_offset", reloc_offset, uint64_t{unres_offset} + unres_size);
    if (problems) die("header does not match; stopping");
    if (!m.has(section_offset, section_file_size) || !m.has(reloc_offset, 4ull * reloc_count))
        die("module is shorter than its header says");
    for (uint64_t at = header_size + uint64_t{export_size}; at < section_offset; ++at)
        if (m.data()[at] != 0) problem("padding byte " + std::to_string(at) + " is not zero");

    // Exports, in symbol-table order.
    const int64_t want_exports = w.keyed_integer("exports");
    check_equal("export_count", export_count, want_exports);
    uint64_t at = header_size;
    const uint64_t export_end = header_size + uint64_t{export_size};
    std::vector<std::string_view> export_names;
    for (int64_t i = 0; i < want_exports; ++i) {
        int64_t want_offset = w.integer();
        std::string_view want_name = w.next();
        if (at + 4 > export_end) {
            problem("export table ends before export " + std::to_string(i));
            break;
        }
        uint32_t offset = m.u32(at);
        std::string_view name = m.name(at + 4, export_end);
        if (name != want_name || offset != want_offset)
            problem("export " + std::to_string(i) + ": " + std::string(name) + " at " +
                    std::to_string(offset) + ", expected " + std::string(want_name) + " at " +
                    std::to_string(want_offset));
        export_names.push_back(name);
        at += 4 + name.size() + 1;
    }
    check_equal("export table size (sum of its entries)", export_size, at - header_size);

    // The stored image.
    char hash[24];
    std::snprintf(hash, sizeof hash, "%016" PRIx64,
                  bench::fnv1a(m.data() + section_offset, section_file_size));
    if (want_hash != hash) problem("stored section image differs from the linker output's");

    // Dependencies, as given on the command line.
    check_equal("dependency_count", dep_count, static_cast<int64_t>(deps.size()));
    at = dep_offset;
    for (const std::string& dep : deps) {
        std::string_view name = m.name(at, uint64_t{dep_offset} + dep_size);
        if (name != dep) problem("dependency " + std::string(name) + ", expected " + dep);
        at += name.size() + 1;
    }
    check_equal("dependency table size", dep_size, at - dep_offset);

    // Unresolved symbols: relative offsets in relocation order, absolute ones reversed.
    const int64_t want_unres = w.keyed_integer("unresolved");
    check_equal("unresolved_count", unres_count, want_unres);
    at = unres_offset;
    const uint64_t unres_end = uint64_t{unres_offset} + unres_size;
    for (int64_t i = 0; i < want_unres; ++i) {
        std::string_view want_name = w.next();
        int64_t want_rel = w.integer();
        int64_t want_abs = w.integer();
        if (at + 4 > unres_end) {
            problem("unresolved table ends before entry " + std::to_string(i));
            break;
        }
        uint16_t rel = m.u16(at), abs = m.u16(at + 2);
        std::string_view name = m.name(at + 4, unres_end);
        if (name != want_name || rel != want_rel || abs != want_abs)
            problem("unresolved " + std::to_string(i) + ": " + std::string(name) + " " +
                    std::to_string(rel) + "/" + std::to_string(abs) + ", expected " +
                    std::string(want_name) + " " + std::to_string(want_rel) + "/" +
                    std::to_string(want_abs));
        at += 4 + name.size() + 1;
        for (int64_t k = 0; k < want_rel + want_abs; ++k) {
            int64_t want = w.integer();
            if (k < rel + abs && at + 4 <= unres_end) {
                uint32_t got = m.u32(at);
                if (got != want)
                    problem("unresolved " + std::string(want_name) + " reference " +
                            std::to_string(k) + ": " + std::to_string(got) + ", expected " +
                            std::to_string(want));
            }
            if (k < rel + abs) at += 4;
        }
        if (rel + abs > want_rel + want_abs) at += 4ull * (rel + abs - want_rel - want_abs);
    }
    check_equal("unresolved table size", unres_size, at - unres_offset);

    // Relocations kept for the module's own contents, in relocation order.
    const int64_t want_relocs = w.keyed_integer("relocations");
    check_equal("reloc_count", reloc_count, want_relocs);
    for (int64_t i = 0; i < want_relocs; ++i) {
        int64_t want = w.integer();
        if (i < reloc_count) {
            uint32_t got = m.u32(reloc_offset + 4 * i);
            if (got != want)
                problem("relocation " + std::to_string(i) + ": " + std::to_string(got) +
                        ", expected " + std::to_string(want));
        }
    }
    w.expect("end");

    // Description: the rest of the file.
    uint64_t end = uint64_t{reloc_offset} + 4ull * reloc_count;
    std::string tail(reinterpret_cast<const char*>(m.data()) + end, m.size() - end);
    std::string want_tail = description ? std::string(description) + '\0' : std::string();
    if (tail != want_tail)
        problem("the module ends with " + std::to_string(tail.size()) +
                " bytes after its relocation list, expected " + std::to_string(want_tail.size()));

    if (listing) {
        std::vector<uint8_t> text;
        if (!bench::read_whole_file(listing, text)) die(std::string("cannot read ") + listing);
        std::string expected;
        for (std::string_view name : export_names) (expected += name) += '\n';
        if (std::string(text.begin(), text.end()) != expected)
            problem(std::string("the export listing ") + listing +
                    " differs from the export table");
    }

    if (problems) {
        if (problems > max_reported)
            std::fprintf(stderr, "plk_verify: ... %d problems in all\n", problems);
        return 1;
    }
    std::printf("module ok: %u exports, %u unresolved, %u relocations, %zu bytes\n", export_count,
                unres_count, reloc_count, m.size());
    return 0;
}
