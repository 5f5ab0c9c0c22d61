// plk_verify: checks a built extended module byte by byte against the manifest plk_gen wrote for
// its linker output. It reads the module with the test library's parser, nothing of the tool's.
//
//   plk_verify MODULE MANIFEST [--dep NAME]... [--description TEXT] [--exports-listing FILE]
//
// Status 0 when everything matches; 1 with the first differences on standard error otherwise.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench_bytes.hpp"
#include "testlib/files.hpp"
#include "testlib/module_parser.hpp"

namespace {

using plk::test::ParsedModule;

// Serves two checks in main: the header must state this as its own size, and the export table must
// start at this offset, directly behind the header.
constexpr uint32_t header_size = 80;
// Limits only what is printed. Counting in problems goes on, so the exit status and the closing
// total still cover the rest.
constexpr int max_reported = 10;

int problems = 0;

// Records a mismatch and returns, so one run can show several. The count is compared before it is
// raised: problems 1 to 10 are printed, the 11th and later are only counted.
void problem(const std::string& text) {
    if (problems++ < max_reported) std::fprintf(stderr, "plk_verify: %s\n", text.c_str());
}

// For states after which further comparison makes no sense, such as an unreadable file or a
// manifest out of step. It leaves with status 1, the same as a mismatch, and skips the total
// printed at the end of main.
[[noreturn]] void die(const std::string& text) {
    std::fprintf(stderr, "plk_verify: %s\n", text.c_str());
    std::exit(1);
}

// Whitespace-separated words of the manifest, read in order.
class Words {
  public:
    // Keeps a reference, not a copy: the manifest bytes must outlive this reader and the views it
    // hands out.
    explicit Words(const std::vector<uint8_t>& text) : text_(text) {}
    // Skips separators, then takes everything up to the next one. A zero byte separates words too,
    // because strchr also finds the terminator of its set.
    std::string_view next() {
        while (at_ < text_.size() && std::strchr(" \n\t\r", text_[at_])) ++at_;
        size_t start = at_;
        while (at_ < text_.size() && !std::strchr(" \n\t\r", text_[at_])) ++at_;
        // An empty word can only mean the end of the text, so callers never receive one.
        if (start == at_) die("manifest ends early");
        return {reinterpret_cast<const char*>(text_.data()) + start, at_ - start};
    }
    void expect(std::string_view word) {
        if (next() != word) die("manifest: expected `" + std::string(word) + "'");
    }
    int64_t integer() {
        // strtoll needs a terminated string, which a view into the manifest is not.
        std::string w(next());
        char* end = nullptr;
        long long v = std::strtoll(w.c_str(), &end, 10);
        // The whole word must be a number: for 12x, end stops at the x and the run ends.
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

// Both sides are widened to 64 bits, so an offset sum beyond 32 bits shows up as a difference
// instead of wrapping into a match.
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
        // Checked before the option is recognised, since all of them take a value; an unknown
        // option in last place is therefore reported as lacking one.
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
    std::optional<std::vector<uint8_t>> module_bytes = plk::test::read_whole_file(argv[1]);
    if (!module_bytes) die(std::string("cannot read ") + argv[1]);
    std::optional<std::vector<uint8_t>> manifest_bytes = plk::test::read_whole_file(argv[2]);
    if (!manifest_bytes) die(std::string("cannot read ") + argv[2]);
    ParsedModule m;
    try {
        m = plk::test::parse_extended_module(*module_bytes);
    } catch (const std::runtime_error& e) {
        die(std::string("module: ") + e.what());
    }
    // The manifest is read in one forward pass, so the order of the calls on w below is the file
    // format. Moving a check that reads from w, or leaving one out, puts the later reads out of
    // step.
    Words w(*manifest_bytes);
    w.expect("plk-bench-manifest");
    w.expect("1");

    check_equal("header_size", m.header_size, header_size);
    check_equal("version_major", m.version_major, 1);
    check_equal("version_minor", m.version_minor, 0);
    check_equal("flags", m.flags, 0);
    check_equal("export_table_offset", m.export_table_offset, header_size);
    check_equal("section_size", m.section_size, w.keyed_integer("section_size"));
    check_equal("section_file_size (start of uninitialised data)", m.section_file_size,
                w.keyed_integer("bss_start"));
    // Taken here because of its place in the manifest, and copied for the comparison with the
    // image further down.
    std::string want_hash(w.keyed("stored_hash"));
    check_equal("init_offset", m.init_offset, w.keyed_integer("init_offset"));
    check_equal("fini_offset", m.fini_offset, w.keyed_integer("fini_offset"));

    // Layout: every part directly behind the previous one, the image on a 16-byte boundary.
    check_equal("section_offset", m.section_offset,
                (header_size + uint64_t{m.export_table_size} + 15) & ~15ull);
    // Counts from the stored size, not section_size: uninitialised data takes no room in the file.
    check_equal("dependency_table_offset", m.dependency_table_offset,
                uint64_t{m.section_offset} + m.section_file_size);
    check_equal("unresolved_table_offset", m.unresolved_table_offset,
                uint64_t{m.dependency_table_offset} + m.dependency_table_size);
    check_equal("reloc_table_offset", m.reloc_table_offset,
                uint64_t{m.unresolved_table_offset} + m.unresolved_table_size);
    // The code below relies on these offsets, so a wrong header would only bring follow-on
    // differences. The mismatches found so far have already been printed.
    if (problems) die("header does not match; stopping");
    // With an export table of 50 bytes, the table ends at 130 and the image starts at (80 + 50 +
    // 15) & ~15 = 144, so bytes 130 to 143 must be zero.
    for (uint64_t at = header_size + uint64_t{m.export_table_size}; at < m.section_offset; ++at)
        if ((*module_bytes)[at] != 0)
            problem("padding byte " + std::to_string(at) + " is not zero");

    // Exports, in symbol-table order.
    const int64_t want_exports = w.keyed_integer("exports");
    check_equal("export_count", m.export_count, want_exports);
    // Runs over the manifest's count, so that its entries are consumed whatever the module holds.
    // Surplus exports in the module show only in the count check above.
    for (int64_t i = 0; i < want_exports; ++i) {
        int64_t want_offset = w.integer();
        std::string_view want_name = w.next();
        // Skips only after both words are read, which keeps the reader in step when the module has
        // fewer exports.
        if (static_cast<uint64_t>(i) >= m.exports.size()) continue;
        const plk::test::ParsedExport& e = m.exports[static_cast<size_t>(i)];
        if (e.name != want_name || e.offset != want_offset)
            problem("export " + std::to_string(i) + ": " + e.name + " at " +
                    std::to_string(e.offset) + ", expected " + std::string(want_name) + " at " +
                    std::to_string(want_offset));
    }

    // The stored image.
    char hash[24];
    // Compared as text, so the manifest must spell the hash the same way: 16 lower-case digits
    // with leading zeros.
    std::snprintf(hash, sizeof hash, "%016" PRIx64, bench::fnv1a(m.image.data(), m.image.size()));
    if (want_hash != hash) problem("stored section image differs from the linker output's");

    // Dependencies, as given on the command line.
    if (m.dependencies != deps)
        problem("dependencies differ from those given: " + std::to_string(m.dependencies.size()) +
                " stored, " + std::to_string(deps.size()) + " given");

    // Unresolved symbols: relative offsets in relocation order, absolute ones reversed.
    const int64_t want_unres = w.keyed_integer("unresolved");
    check_equal("unresolved_count", m.unresolved_count, want_unres);
    for (int64_t i = 0; i < want_unres; ++i) {
        // An entry is a name, the two reference counts, then the relative offsets followed by the
        // absolute ones.
        std::string_view want_name = w.next();
        const int64_t want_rel = w.integer();
        const int64_t want_abs = w.integer();
        std::vector<uint32_t> want;
        for (int64_t k = 0; k < want_rel + want_abs; ++k)
            want.push_back(static_cast<uint32_t>(w.integer()));
        if (static_cast<uint64_t>(i) >= m.unresolved.size()) continue;
        const plk::test::ParsedUnresolved& u = m.unresolved[static_cast<size_t>(i)];
        // Joined in the manifest's order: with 2 relative and 1 absolute reference, got[2] is the
        // absolute one.
        std::vector<uint32_t> got = u.relative;
        got.insert(got.end(), u.absolute.begin(), u.absolute.end());
        // Equal counts are required before the offsets are compared; they make got and want
        // equally long, so want[k] stays in range.
        if (u.name != want_name || static_cast<int64_t>(u.relative.size()) != want_rel ||
            static_cast<int64_t>(u.absolute.size()) != want_abs)
            problem("unresolved " + std::to_string(i) + ": " + u.name + " " +
                    std::to_string(u.relative.size()) + "/" + std::to_string(u.absolute.size()) +
                    ", expected " + std::string(want_name) + " " + std::to_string(want_rel) + "/" +
                    std::to_string(want_abs));
        else
            for (size_t k = 0; k < got.size(); ++k)
                if (got[k] != want[k])
                    problem("unresolved " + u.name + " reference " + std::to_string(k) + ": " +
                            std::to_string(got[k]) + ", expected " + std::to_string(want[k]));
    }

    // Relocations kept for the module's own contents, in relocation order.
    const int64_t want_relocs = w.keyed_integer("relocations");
    check_equal("reloc_count", m.reloc_count, want_relocs);
    for (int64_t i = 0; i < want_relocs; ++i) {
        int64_t want = w.integer();
        if (static_cast<uint64_t>(i) < m.relocations.size() &&
            m.relocations[static_cast<size_t>(i)] != want)
            problem("relocation " + std::to_string(i) + ": " +
                    std::to_string(m.relocations[static_cast<size_t>(i)]) + ", expected " +
                    std::to_string(want));
    }
    // Reached only if the counts above matched the number of entries; a surplus relocation would
    // stand here instead.
    w.expect("end");

    // Description: the rest of the file.
    std::string tail(m.description.begin(), m.description.end());
    // The terminator is stored as well: "demo" makes 5 bytes, and an empty description still makes
    // 1. Without the option nothing may follow the relocation list.
    std::string want_tail = description ? std::string(description) + '\0' : std::string();
    if (tail != want_tail)
        problem("the module ends with " + std::to_string(tail.size()) +
                " bytes after its relocation list, expected " + std::to_string(want_tail.size()));

    if (listing) {
        std::optional<std::vector<uint8_t>> text = plk::test::read_whole_file(listing);
        if (!text) die(std::string("cannot read ") + listing);
        // Built from the module's own table, not the manifest: one name per line in table order,
        // with a newline after the last too.
        std::string expected;
        for (const plk::test::ParsedExport& e : m.exports) (expected += e.name) += '\n';
        if (std::string(text->begin(), text->end()) != expected)
            problem(std::string("the export listing ") + listing +
                    " differs from the export table");
    }

    // With 12 problems, ten lines were printed and this adds the total.
    if (problems) {
        if (problems > max_reported)
            std::fprintf(stderr, "plk_verify: ... %d problems in all\n", problems);
        return 1;
    }
    std::printf("module ok: %u exports, %u unresolved, %u relocations, %zu bytes\n", m.export_count,
                m.unresolved_count, m.reloc_count, module_bytes->size());
    return 0;
}
