#include "startup/startup_prediction.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#include "coff/flavour.hpp"
#include "coff/input_object.hpp"
#include "startup/frame_check.hpp"
#include "startup/frame_table.hpp"
#include "support/large_buffers.hpp"
#include "support/read_at.hpp"
#include "support/worker_threads.hpp"

namespace plk {
namespace {

// Objects a share of the reading takes at least (a few microseconds each: fewer do not pay for
// starting the helpers).
constexpr size_t objects_per_share = 32;
// An object's first bytes, read at once: its header and, in most objects, its section table.
constexpr uint64_t head_read_size = 4096;
// An object up to this size is read whole at once: one read of the file costs less than the
// several reads of its parts.
constexpr uint64_t whole_read_size = 65536;
// What is read past the symbol table at once: the string table that follows it, in most objects
// whole (more is read when its size field says so).
constexpr uint64_t strings_read_size = 65536;

// What one input object brings to the tables, or nothing when it cannot be parsed.
struct ObjectTables {
    StartupTables tables;
    bool frame_symbol = false;  // a symbol named ".eh_frame": the frame check will run
    bool personality = false;   // a CIE of its frame sections names a personality routine
    bool pe = false;
    FrameCheck frame_outcome = FrameCheck::fails;
};

// The section's name: inline (up to 8 bytes), or "/" and the decimal offset of a long name in
// the string table.
std::optional<std::string_view> section_name(const SectionHeader& section,
                                             const std::optional<SymbolTable>& symbols) {
    const auto* bytes = reinterpret_cast<const char*>(section.s_name.data());
    if (bytes[0] != '/') {
        const void* end = std::memchr(bytes, 0, section.s_name.size());
        return std::string_view(
            bytes, end ? static_cast<size_t>(static_cast<const char*>(end) - bytes) : 8);
    }
    uint32_t offset = 0;
    const auto digits_end = static_cast<const char*>(std::memchr(bytes, 0, 8));
    const char* last = digits_end ? digits_end : bytes + 8;
    const auto [end, error] = std::from_chars(bytes + 1, last, offset);
    if (error != std::errc() || end != last || !symbols) return std::nullopt;
    SymbolEntry long_name{};
    store_u32(long_name.n_name.data() + 4, offset);
    return symbol_name(long_name, symbols->strings);
}

bool is_table_section(std::string_view name, std::string_view table) {
    // The script's patterns: NAME, NAME without its final s (.ctor), and NAME.* sorted.
    return name == table || name == table.substr(0, table.size() - 1) ||
           (name.size() > table.size() && name.starts_with(table) && name[table.size()] == '.');
}

// Where the prediction takes an object's parts from: the bytes of a section (nothing when they
// do not lie inside the file) and the first frame_start_size bytes of the contents of section
// `number` as the frame check reads them (nothing when unavailable).
struct ObjectParts {
    virtual std::optional<std::span<const uint8_t>> section_bytes(const SectionHeader& section) = 0;
    virtual std::optional<std::span<const uint8_t>> frame_start(int16_t number) = 0;

  protected:
    ~ObjectParts() = default;
};

// What the object's headers, section table (f_nscns headers) and symbol table say.
std::optional<ObjectTables> object_tables(const FileHeader& header,
                                          std::span<const uint8_t> section_table,
                                          const std::optional<SymbolTable>& symbols,
                                          ObjectParts& parts) {
    ObjectTables found;
    for (uint32_t k = 0; k < header.f_nscns; ++k) {
        const SectionHeader* section =
            record_at<SectionHeader>(section_table, uint64_t{k} * section_header_size);
        if (section == nullptr) return std::nullopt;
        found.pe = found.pe || section_flavour(*section) == LinkerFlavour::pe;
        const std::optional<std::string_view> name = section_name(*section, symbols);
        if (!name) return std::nullopt;
        if (section->s_size == 0) continue;
        if (is_table_section(*name, ".ctors")) found.tables.constructors = true;
        if (is_table_section(*name, ".dtors")) found.tables.destructors = true;
        if (*name == ".eh_frame" || name->starts_with(".eh_frame$")) {
            found.tables.frames = true;
            // Its records as the linked table will hold them (relocations aside, which the
            // CIEs' augmentation strings do not have).
            if (section->s_scnptr != 0)
                if (const auto bytes = parts.section_bytes(*section))
                    found.personality = found.personality || frame_table_has_personality(*bytes);
        }
    }
    // The frame check's outcome too: it fails at the first ".eh_frame" symbol that fails.
    found.frame_outcome = FrameCheck::passes;
    if (symbols) {
        for (const auto& [index, entry] : symbols->symbols()) {
            const std::optional<std::string_view> name = symbol_name(entry, symbols->strings);
            if (!name) return std::nullopt;
            if (*name != eh_frame_section_name) continue;
            found.frame_symbol = true;
            if (found.frame_outcome == FrameCheck::passes &&
                !frame_start_passes(parts.frame_start(entry.n_scnum)))
                found.frame_outcome = FrameCheck::fails;
        }
    }
    return found;
}

// An object read whole, as the frame check reads it.
class WholeObject final : public ObjectParts {
  public:
    explicit WholeObject(const InputObject& object) : object_(object) {}

    std::optional<std::span<const uint8_t>> section_bytes(const SectionHeader& section) override {
        if (!fits(object_.bytes.size(), section.s_scnptr, section.s_size)) return std::nullopt;
        return std::span<const uint8_t>(object_.bytes).subspan(section.s_scnptr, section.s_size);
    }

    std::optional<std::span<const uint8_t>> frame_start(int16_t number) override {
        start_ = read_section_start(object_, number, frame_start_size);
        if (!start_) return std::nullopt;
        return std::span<const uint8_t>(*start_);
    }

  private:
    const InputObject& object_;
    std::optional<std::vector<uint8_t>> start_;
};

std::optional<ObjectTables> whole_object_tables(const std::string& path) {
    const std::optional<InputObject> object = read_input_object(path);
    if (!object || !object->file_header) return std::nullopt;
    const FileHeader& header = *object->file_header;
    std::optional<SymbolTable> symbols;
    if (header.f_nsyms != 0) {
        symbols = read_symbol_table(object->bytes, header);
        if (!symbols) return std::nullopt;
    }
    const uint64_t headers_at = file_header_size + uint64_t{header.f_opthdr};
    const std::span<const uint8_t> bytes(object->bytes);
    WholeObject parts(*object);
    return object_tables(header,
                         headers_at < bytes.size() ? bytes.subspan(headers_at) : bytes.last(0),
                         symbols, parts);
}

// Bytes read from a file; one share uses the same buffers for all its objects.
using ReadBuffer = UnzeroedBytes;

struct ShareBuffers {
    ReadBuffer head, section_table, symbols, section, start;
};

// A regular file, only its parts read: the headers and section table, the symbol and string
// tables, the frame sections' bytes, and the frame check's section starts.
class PartlyReadObject final : public ObjectParts {
  public:
    PartlyReadObject(int fd, uint64_t size, ShareBuffers& buffers)
        : fd_(fd), size_(size), buffers_(buffers) {}

    // A ".eh_frame" symbol of a section beyond the table: the object is read whole instead, as
    // the frame check reads it.
    bool needs_whole_read() const { return needs_whole_read_; }

    // `size` bytes at `offset` into `into`: false when they do not lie inside the file or
    // cannot be read.
    bool read(uint64_t offset, uint64_t size, ReadBuffer& into) const {
        if (!fits(size_, offset, size)) return false;
        into.resize(static_cast<size_t>(size));
        return fetch(offset, into);
    }

    std::optional<std::span<const uint8_t>> section_bytes(const SectionHeader& section) override {
        if (!read(section.s_scnptr, section.s_size, buffers_.section)) return std::nullopt;
        section_at_ = section.s_scnptr;
        return std::span<const uint8_t>(buffers_.section);
    }

    std::optional<std::span<const uint8_t>> frame_start(int16_t number) override {
        // Section numbers below 1 would put the header before the section table.
        if (number < 1) return std::nullopt;
        const SectionHeader* header =
            record_at<SectionHeader>(section_table_, uint64_t(number - 1) * section_header_size);
        if (header == nullptr) {
            needs_whole_read_ = true;
            return std::nullopt;
        }
        // Most often the frame section whose bytes were read last: the same bytes of the file.
        if (header->s_scnptr == section_at_ && buffers_.section.size() >= frame_start_size)
            return std::span<const uint8_t>(buffers_.section).first(frame_start_size);
        if (!read(header->s_scnptr, frame_start_size, buffers_.start)) return std::nullopt;
        return std::span<const uint8_t>(buffers_.start);
    }

    std::optional<ObjectTables> tables() {
        ReadBuffer& head = buffers_.head;
        head.resize(static_cast<size_t>(size_ <= whole_read_size ? size_ : head_read_size));
        if (!read_at(fd_, 0, head) || head.size() < file_header_size) {
            head.clear();
            return std::nullopt;
        }
        const FileHeader header = *record_at<FileHeader>(head, 0);
        const uint64_t table_at = file_header_size + uint64_t{header.f_opthdr};
        const uint64_t table_size = uint64_t{header.f_nscns} * section_header_size;
        section_table_ = {};
        if (table_size != 0) {
            if (!fits(size_, table_at, table_size)) return std::nullopt;
            if (table_at + table_size <= head.size()) {
                section_table_ = std::span<const uint8_t>(head).subspan(table_at, table_size);
            } else {
                if (!read(table_at, table_size, buffers_.section_table)) return std::nullopt;
                section_table_ = buffers_.section_table;
            }
        }
        std::optional<SymbolTable> symbols;
        if (header.f_nsyms != 0) {
            // The tables read on their own, as if they began the file.
            const uint64_t entries = uint64_t{header.f_nsyms} * symbol_entry_size;
            if (!symbol_and_string_tables(header.f_symptr, entries)) return std::nullopt;
            FileHeader at_start = header;
            at_start.f_symptr = 0;
            symbols = read_symbol_table(buffers_.symbols, at_start);
            if (!symbols) return std::nullopt;
        }
        return object_tables(header, section_table_, symbols, *this);
    }

  private:
    // The symbol table's `entries` bytes at `at` and the string table after them (its size field
    // alone when it says 4 or less) into buffers_.symbols: false when they do not lie inside the
    // file. What follows the symbols is read with them, more only when the string table is longer.
    bool symbol_and_string_tables(uint64_t at, uint64_t entries) {
        ReadBuffer& table = buffers_.symbols;
        const uint64_t least = entries + string_table_size_field;
        if (!fits(size_, at, least)) return false;
        const uint64_t first = std::min(size_ - at, least + strings_read_size);
        if (!read(at, first, table)) return false;
        const uint32_t strings = load_u32(table.data() + entries);
        const uint64_t whole = strings > string_table_size_field ? entries + strings : least;
        if (whole <= first) {
            table.resize(static_cast<size_t>(whole));
            return true;
        }
        if (!fits(size_, at, whole)) return false;
        table.resize(static_cast<size_t>(whole));
        return fetch(at + first, std::span<uint8_t>(table).subspan(first));
    }

    // Bytes [offset, offset + out.size()) of the file: from its first bytes when they were read
    // that far, otherwise from the file.
    bool fetch(uint64_t offset, std::span<uint8_t> out) const {
        const ReadBuffer& head = buffers_.head;
        if (offset + out.size() <= head.size()) {
            std::memcpy(out.data(), head.data() + offset, out.size());
            return true;
        }
        return read_at(fd_, offset, out);
    }

    int fd_;
    uint64_t size_;
    ShareBuffers& buffers_;
    bool needs_whole_read_ = false;
    std::span<const uint8_t> section_table_;
    uint64_t section_at_ = UINT64_MAX;  // where the bytes in buffers_.section begin in the file
};

// The object's tables, only its parts read when it is a regular file that says its size;
// anything else is read whole, as far as its headers reach.
std::optional<ObjectTables> read_object_tables(const std::string& path, ShareBuffers& buffers) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        ::close(fd);
        return whole_object_tables(path);
    }
    std::optional<ObjectTables> found;
    bool whole = false;
    try {
        PartlyReadObject object(fd, static_cast<uint64_t>(st.st_size), buffers);
        found = object.tables();
        whole = object.needs_whole_read();
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return whole ? whole_object_tables(path) : found;
}

}  // namespace

StartupPrediction predict_startup_choice(const std::vector<std::string>& linker_words) {
    std::vector<const std::string*> objects;
    for (const std::string& word : linker_words)
        if (is_input_object_entry(word)) objects.push_back(&word);
    // Each object is read and looked at on its own: many objects a share, the shares over the
    // helpers; what they bring is taken in command order.
    std::vector<std::optional<ObjectTables>> found(objects.size());
    const auto shares = static_cast<unsigned>(std::clamp<size_t>(
        objects.size() / objects_per_share, 1, worker_count(max_allocating_workers)));
    run_in_shares(objects.size(), shares, [&](unsigned, uint64_t begin, uint64_t end) {
        ShareBuffers buffers;
        for (uint64_t at = begin; at < end; ++at)
            found[at] = read_object_tables(*objects[at], buffers);
    });
    StartupPrediction prediction;
    StartupTables tables;
    bool frame_symbol = false;
    bool personality = false;
    FrameCheck frame_check = FrameCheck::fails;
    for (size_t at = 0; at < objects.size(); ++at) {
        // An object that cannot be read or parsed: no prediction.
        if (!found[at]) return {};
        const ObjectTables& object = *found[at];
        tables.frames = tables.frames || object.tables.frames;
        tables.constructors = tables.constructors || object.tables.constructors;
        tables.destructors = tables.destructors || object.tables.destructors;
        frame_symbol = frame_symbol || object.frame_symbol;
        personality = personality || object.personality;
        prediction.pe = prediction.pe || object.pe;
        // The last object examined decides, as in the frame check.
        frame_check = object.frame_outcome;
        prediction.frame_outcomes[*objects[at]] = object.frame_outcome;
    }
    // The check runs only when the output holds a ".eh_frame" symbol.
    if (!frame_symbol) frame_check = FrameCheck::fails;
    prediction.choice = startup_choice_for(tables, frame_check, [&] { return personality; });
    return prediction;
}

}  // namespace plk
