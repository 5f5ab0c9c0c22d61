// Every module a test of this program leaves in its temporary folder is dumped with plkdump
// --json -r when the folder goes, and the document, read back by a JSON reader of its own, must
// say what the test library's parser reads from the same bytes; a file the parser refuses,
// plkdump must refuse too.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>

#include "testlib/module_builder.hpp"
#include "testlib/module_parser.hpp"
#include "testlib/process.hpp"

namespace plk::test {
namespace {

// A JSON value: just what a strict reader needs to compare documents.
struct Json {
    // Only the fields that belong to the type are filled in; the rest keep their defaults, so
    // asking a string value for its number gives 0.
    enum class Type { null, boolean, number, string, array, object } type = Type::null;
    bool boolean = false;
    int64_t number = 0;
    std::string string;  // \u00XX gives the byte XX
    std::vector<Json> items;
    // A vector rather than a map, so a name that occurs twice keeps both entries and still counts
    // in members.size().
    std::vector<std::pair<std::string, Json>> members;  // in document order

    // Finds the first member of that name by linear search. A missing member throws instead of
    // giving a default, and check_modules_in turns the exception into a test failure.
    const Json& operator[](const std::string& key) const {
        for (const auto& [name, value] : members)
            if (name == key) return value;
        throw std::runtime_error("no member \"" + key + "\"");
    }
    bool has(const std::string& key) const {
        for (const auto& member : members)
            if (member.first == key) return true;
        return false;
    }
};

// A recursive descent reader that makes one pass over the text. read_value calls itself for nested
// arrays and objects, pos_ is the only state that moves, and the first fault throws with its
// position, so there is no partial result.
class JsonReader {
  public:
    // Only a reference is kept, so the text must outlive the reader; the Json it returns owns its
    // strings.
    explicit JsonReader(const std::string& text) : text_(text) {}

    Json document() {
        Json value = read_value();
        skip_blanks();
        // A value followed by anything but blanks is refused, so two documents in a row do not
        // pass as one.
        if (pos_ != text_.size()) error("text after the document");
        return value;
    }

  private:
    [[noreturn]] void error(const std::string& what) const {
        throw std::runtime_error("JSON: " + what + " at " + std::to_string(pos_));
    }
    void skip_blanks() {
        // strchr also matches the terminator of its list, so a NUL byte in the text would count as
        // a blank without the last test.
        while (pos_ < text_.size() && std::strchr(" \t\r\n", text_[pos_]) && text_[pos_] != '\0')
            ++pos_;
    }
    // Blanks are skipped here, before each token, and the character returned is not consumed:
    // callers advance pos_ themselves. At the end of the text it throws, so a caller may index
    // text_[pos_] right after it.
    char peek() {
        skip_blanks();
        if (pos_ == text_.size()) error("unexpected end");
        return text_[pos_];
    }
    void expect(char c) {
        if (peek() != c) error(std::string("expected '") + c + "'");
        ++pos_;
    }
    void word(const char* w) {
        // compare stops at the end of the text, so a cut word such as "tru" is a mismatch and not
        // a read past the end.
        if (text_.compare(pos_, std::strlen(w), w) != 0) error("bad word");
        pos_ += std::strlen(w);
    }
    Json read_value() {
        Json value;
        char c = peek();
        if (c == '{') {
            value.type = Json::Type::object;
            ++pos_;
            if (peek() == '}') return ++pos_, value;
            while (true) {
                // This also refuses a trailing comma: after {"a":1, the next token has to be
                // another key, so a closing brace fails here.
                if (peek() != '"') error("expected a key");
                std::string key = read_string();
                expect(':');
                value.members.emplace_back(key, read_value());
                if (peek() == ',') {
                    ++pos_;
                    continue;
                }
                expect('}');
                return value;
            }
        }
        if (c == '[') {
            value.type = Json::Type::array;
            ++pos_;
            if (peek() == ']') return ++pos_, value;
            while (true) {
                // A trailing comma fails here too, since the bracket after it falls through to the
                // number branch and is no digit.
                value.items.push_back(read_value());
                if (peek() == ',') {
                    ++pos_;
                    continue;
                }
                expect(']');
                return value;
            }
        }
        if (c == '"') {
            value.type = Json::Type::string;
            value.string = read_string();
            return value;
        }
        if (c == 'n') return word("null"), value;
        if (c == 't' || c == 'f') {
            value.type = Json::Type::boolean;
            value.boolean = c == 't';
            word(value.boolean ? "true" : "false");
            return value;
        }
        // Whatever starts no other kind of value ends up here, so a stray character is reported as
        // a bad number.
        value.type = Json::Type::number;
        size_t start = pos_;
        if (text_[pos_] == '-') ++pos_;
        if (pos_ == text_.size() || !std::isdigit(static_cast<unsigned char>(text_[pos_])))
            error("bad number");
        // A lone 0 and -0 pass, while 01 and -01 are refused, as JSON demands.
        if (text_[pos_] == '0' && pos_ + 1 < text_.size() &&
            std::isdigit(static_cast<unsigned char>(text_[pos_ + 1])))
            error("leading zero");
        while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
        if (pos_ < text_.size() && std::strchr(".eE", text_[pos_]) && text_[pos_] != '\0')
            error("not an integer");
        // The slice holds an optional minus sign and digits only. A value beyond 64 bits makes
        // stoll throw out_of_range, which check_modules_in catches like the reader's own errors.
        value.number = std::stoll(text_.substr(start, pos_ - start));
        return value;
    }
    // Expects pos_ on the opening quote, which both callers have checked with peek, and leaves it
    // just after the closing one.
    std::string read_string() {
        ++pos_;  // the opening quote
        std::string out;
        while (true) {
            if (pos_ == text_.size()) error("unterminated string");
            auto c = static_cast<unsigned char>(text_[pos_++]);
            if (c == '"') return out;
            if (c < 0x20) error("raw control character in a string");
            // Stricter than JSON itself: bytes from 0x80 have to arrive as escapes, so the
            // document stays plain ASCII whatever bytes a name holds.
            if (c >= 0x80) error("raw byte from 0x80 in a string");
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (pos_ == text_.size()) error("unterminated escape");
            char e = text_[pos_++];
            const char* simple = std::strchr("\"\\/bfnrt", e);
            if (e != 'u' && simple && e != '\0') {
                static const char decoded[] = "\"\\/\b\f\n\r\t";
                out += decoded[simple - "\"\\/bfnrt"];
            } else if (e == 'u') {
                if (text_.size() - pos_ < 4) error("short \\u escape");
                unsigned code = std::stoul(text_.substr(pos_, 4), nullptr, 16);
                pos_ += 4;
                if (code > 0xFF) error("\\u escape beyond a byte");
                out += static_cast<char>(code);
            } else {
                error("bad escape");
            }
        }
    }

    const std::string& text_;
    size_t pos_ = 0;
};

std::vector<int64_t> numbers(const Json& array) {
    std::vector<int64_t> result;
    for (const Json& item : array.items) result.push_back(item.number);
    return result;
}

// Brings the parser's integers to the type the JSON numbers have, so that whole lists compare in
// one go, order included.
template <typename T>
std::vector<int64_t> widened(const std::vector<T>& values) {
    return std::vector<int64_t>(values.begin(), values.end());
}

void compare_extended(const Json& doc, const ParsedModule& p, const std::string& path) {
    EXPECT_EQ(doc["file"].string, path);
    EXPECT_EQ(doc["kind"].string, "extended");
    const Json& h = doc["header"];
    // element_size is expected as a signed 32-bit number: 0xFFFFFFFF has to be shown as -1.
    const std::pair<const char*, int64_t> fields[] = {
        {"section_offset", p.section_offset},
        {"element_size", static_cast<int32_t>(p.element_size)},
        {"reloc_count", p.reloc_count},
        {"header_size", p.header_size},
        {"version_major", p.version_major},
        {"version_minor", p.version_minor},
        {"flags", p.flags},
        {"reloc_table_offset", p.reloc_table_offset},
        {"export_count", p.export_count},
        {"export_table_offset", p.export_table_offset},
        {"export_table_size", p.export_table_size},
        {"dependency_count", p.dependency_count},
        {"dependency_table_offset", p.dependency_table_offset},
        {"dependency_table_size", p.dependency_table_size},
        {"unresolved_count", p.unresolved_count},
        {"unresolved_table_offset", p.unresolved_table_offset},
        {"unresolved_table_size", p.unresolved_table_size},
        {"section_size", p.section_size},
        {"section_file_size", p.section_file_size},
        {"init_offset", p.init_offset},
        {"fini_offset", p.fini_offset},
    };
    // Together with the lookups by name below, the equal count rules out extra and repeated header
    // members.
    EXPECT_EQ(h.members.size(), std::size(fields));
    for (const auto& [name, value] : fields) EXPECT_EQ(h[name].number, value) << name;

    // The description is the rest of the file, shown up to its terminator.
    if (p.description.empty()) {
        EXPECT_EQ(doc["description"].type, Json::Type::null);
    } else {
        // Without a NUL, find gives npos and the whole text is expected; the bytes a, b, NUL, c
        // give "ab". A description that starts with NUL is expected as an empty string, not as
        // null.
        std::string text(p.description.begin(), p.description.end());
        EXPECT_EQ(doc["description"].string, text.substr(0, text.find('\0')));
    }

    const Json& exports = doc["exports"];
    // ASSERT leaves this function when the counts differ, since the loop below indexes both lists
    // with the same i.
    ASSERT_EQ(exports.items.size(), p.exports.size());
    for (size_t i = 0; i < p.exports.size(); ++i) {
        EXPECT_EQ(exports.items[i]["offset"].number, p.exports[i].offset) << i;
        EXPECT_EQ(exports.items[i]["name"].string, p.exports[i].name) << i;
    }
    std::vector<std::string> dependencies;
    for (const Json& item : doc["dependencies"].items) dependencies.push_back(item.string);
    EXPECT_EQ(dependencies, p.dependencies);

    const Json& unresolved = doc["unresolved"];
    ASSERT_EQ(unresolved.items.size(), p.unresolved.size());
    for (size_t i = 0; i < p.unresolved.size(); ++i) {
        const ParsedUnresolved& u = p.unresolved[i];
        EXPECT_EQ(unresolved.items[i]["name"].string, u.name);
        std::vector<int64_t> relative, absolute;
        for (const Json& reference : unresolved.items[i]["references"].items) {
            const std::string& kind = reference["kind"].string;
            EXPECT_TRUE(kind == "pc-relative" || kind == "absolute") << kind;
            // As stored: the PC-relative references first.
            if (kind == "pc-relative") {
                EXPECT_TRUE(absolute.empty()) << u.name;
            }
            (kind == "pc-relative" ? relative : absolute).push_back(reference["offset"].number);
        }
        EXPECT_EQ(relative, widened(u.relative)) << u.name;
        EXPECT_EQ(absolute, widened(u.absolute)) << u.name;
    }
    EXPECT_EQ(numbers(doc["relocations"]), widened(p.relocations));
}

void compare_legacy(const Json& doc, const std::vector<uint8_t>& bytes, const std::string& path) {
    EXPECT_EQ(doc["file"].string, path);
    EXPECT_EQ(doc["kind"].string, "legacy");
    // Legacy modules have no parser here, so the expected values come straight from the bytes:
    // three 32-bit fields at offsets 4, 8 and 12.
    const uint32_t element_size = get_u32(bytes, 8), reloc_count = get_u32(bytes, 12);
    EXPECT_EQ(doc["header"]["symbol_offset"].number, get_u32(bytes, 4));
    EXPECT_EQ(doc["header"]["element_size"].number, element_size);
    EXPECT_EQ(doc["header"]["reloc_count"].number, reloc_count);
    std::vector<int64_t> relocations;
    // The relocation table follows the header and the element_size bytes after it, four bytes an
    // entry, so entry 2 starts 8 bytes into the table. Widening i first keeps the product from
    // wrapping at 32 bits.
    for (uint32_t i = 0; i < reloc_count; ++i)
        relocations.push_back(get_u32(bytes, legacy_header_size + element_size + 4 * size_t{i}));
    EXPECT_EQ(numbers(doc["relocations"]), relocations);
}

void check_module(const std::string& path, const std::vector<uint8_t>& bytes) {
    SCOPED_TRACE("plkdump of " + path);
    RunResult r = run_program({dump_binary(), "--json", "-r", path});
    // The word at offset 8 tells the two kinds apart: all ones marks an extended module, any other
    // value is a legacy module's element size. A file too short to hold it counts as legacy and is
    // refused below.
    const bool extended = bytes.size() >= 12 && get_u32(bytes, 8) == 0xFFFFFFFFu;
    std::optional<ParsedModule> parsed;
    std::string refusal;
    if (extended) {
        try {
            parsed = parse_extended_module(bytes);
        } catch (const std::runtime_error& e) {
            refusal = e.what();
        }
    } else if (bytes.size() < legacy_header_size ||
               bytes.size() - legacy_header_size <
                   get_u32(bytes, 8) + 4 * uint64_t{get_u32(bytes, 12)}) {
        // The header size is tested first, so the subtraction cannot wrap. The sum is taken in 64
        // bits, so a huge relocation count cannot wrap round to a small need. Bytes beyond the
        // need are accepted.
        refusal = "legacy module cut short";
    }
    if (!refusal.empty()) {
        EXPECT_EQ(r.status, 254) << refusal << "\n" << r.out;
        // A refused file must leave standard output empty, with no half-written document for a
        // reader to take as whole.
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("plkdump: " + path + ": not "), std::string::npos) << r.err;
        return;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Needed before the next check: on empty output size() - 1 wraps to npos, which is also what
    // find returns, and the two would compare equal.
    ASSERT_FALSE(r.out.empty());
    ASSERT_EQ(r.out.find('\n'), r.out.size() - 1) << "one document on one line";
    Json doc = JsonReader(r.out).document();
    if (parsed)
        compare_extended(doc, *parsed, path);
    else
        compare_legacy(doc, bytes, path);
}

void check_modules_in(const std::string& folder) {
    namespace fs = std::filesystem;
    // Whatever the reader or a missing member throws becomes a failure of the running test and
    // ends the walk of this folder. A failed ASSERT in check_module only leaves that call, and the
    // walk goes on to the next file.
    try {
        // With an error code the filesystem calls do not throw for an unreadable folder or entry;
        // an iterator that fails becomes the end iterator and the loop stops.
        std::error_code ignored;
        for (auto it = fs::recursive_directory_iterator(folder, ignored);
             it != fs::recursive_directory_iterator(); it.increment(ignored)) {
            // is_regular_file follows links, so links need a test of their own.
            if (!it->is_regular_file(ignored) || it->is_symlink(ignored)) continue;
            std::optional<std::vector<uint8_t>> bytes = read_whole_file(it->path().string());
            // The size test guards the four-byte comparison; files without the magic, such as
            // sources and objects, are passed over.
            if (!bytes || bytes->size() < 4 || std::memcmp(bytes->data(), "PLK1", 4) != 0) continue;
            check_module(it->path().string(), *bytes);
        }
    } catch (const std::exception& e) {
        ADD_FAILURE() << "reading back the modules of " << folder << ": " << e.what();
    }
}

// The comma expression makes the call part of this constant's initialization, so linking this file
// into the test program is enough to register the check, with no call from a test.
const bool installed = (set_temp_dir_inspector(check_modules_in), true);

}  // namespace
}  // namespace plk::test
