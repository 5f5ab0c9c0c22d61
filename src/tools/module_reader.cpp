#include "tools/module_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "support/byte_order.hpp"
#include "support/failure.hpp"
#include "support/file_bytes.hpp"

namespace plk {

namespace {

// Smallest entries: an export is a 4-byte offset and a terminated name, an unresolved symbol two
// 16-bit counts and a terminated name, a dependency a terminated name, a relocation an offset.
constexpr size_t min_export_entry = 5;
constexpr size_t min_unresolved_entry = 5;
constexpr size_t min_dependency_entry = 1;
constexpr size_t relocation_entry = 4;

// The description is read on in steps of at least this much until its terminator arrives.
constexpr uint64_t description_step = 4096;

[[noreturn]] void not_extended(const std::string& path, ModuleMessages messages) {
    not_a_module(path, "an extended PLK module", messages);
}

[[noreturn]] void description_too_long(const std::string& path, ModuleMessages messages) {
    const std::string limit = std::to_string(description_byte_limit >> 20) + " MB";
    if (messages == ModuleMessages::quoted)
        fail(status_file, diagnostic("the description of PLK module `" + path +
                                     "' is longer than " + limit + "\n"));
    fail(status_file,
         diagnostic(path + ": description longer than " + limit + "\n"));
}

// Counts of named entries are signed in the header's reading: zero or below walks nothing.
size_t entry_count(uint32_t field) {
    // A field of 0xFFFFFFFF reads as -1 and gives 0 entries. The readers then accept only an empty
    // table, because their position stays at 0.
    int32_t count = static_cast<int32_t>(field);
    return count > 0 ? static_cast<size_t>(count) : 0;
}

// The bytes of one table, taken field by field; every take stays inside the table.
class TableCursor {
  public:
    explicit TableCursor(std::span<const uint8_t> table) : table_(table) {}

    bool u16(uint16_t& value) {
        if (left() < 2) return false;
        value = load_u16(here());
        pos_ += 2;
        return true;
    }
    bool u32(uint32_t& value) {
        if (left() < 4) return false;
        value = load_u32(here());
        pos_ += 4;
        return true;
    }
    // A zero-terminated name; the cursor moves behind its terminator.
    bool name(std::string_view& name) {
        const void* end = std::memchr(here(), 0, left());
        if (end == nullptr) return false;
        size_t length = static_cast<const uint8_t*>(end) - here();
        name = std::string_view(reinterpret_cast<const char*>(here()), length);
        pos_ += length + 1;
        return true;
    }
    bool bytes(uint64_t length, const uint8_t*& start) {
        if (left() < length) return false;
        start = here();
        pos_ += static_cast<size_t>(length);
        return true;
    }
    bool at_end() const { return pos_ == table_.size(); }

  private:
    size_t left() const { return table_.size() - pos_; }
    const uint8_t* here() const { return table_.data() + pos_; }

    std::span<const uint8_t> table_;
    size_t pos_ = 0;
};

// The one table walker: `count` entries taken by `take` from the table, which they must fill
// exactly. Nothing when the table lies outside the bytes, an entry leaves it or bytes are left.
// Entries are reserved for no more than the table can hold.
template <typename Entry, typename Take>
std::optional<std::vector<Entry>> walk_table(std::span<const uint8_t> bytes, uint64_t offset,
                                             uint64_t size, size_t count, size_t min_entry,
                                             Take take) {
    if (!fits(bytes.size(), offset, size)) return std::nullopt;
    TableCursor cursor(bytes.subspan(static_cast<size_t>(offset), static_cast<size_t>(size)));
    std::vector<Entry> entries;
    entries.reserve(std::min<uint64_t>(count, size / min_entry));
    for (size_t i = 0; i < count; ++i) {
        Entry entry{};
        if (!take(cursor, entry)) return std::nullopt;
        entries.push_back(entry);
    }
    if (!cursor.at_end()) return std::nullopt;
    return entries;
}

template <typename Entry>
std::vector<Entry> walked(std::optional<std::vector<Entry>> entries, const ModuleFile& module) {
    if (!entries) not_extended(module.path, module.messages);
    return std::move(*entries);
}

bool take_offset(TableCursor& cursor, uint32_t& offset) {
    return cursor.u32(offset);
}

uint64_t relocation_end(const ExtendedModuleHeader& h) {
    return uint64_t{h.reloc_table_offset} + relocation_entry * uint64_t{h.reloc_count};
}

// Reads on until the description's terminator has arrived or the file ends. No header field
// bounds the description: one longer than description_byte_limit (a FIFO that never ends, say)
// ends the run.
void read_description_bytes(FilePrefix& file, uint64_t start, const std::string& path,
                            ModuleMessages messages) {
    uint64_t wanted = file.bytes().size();
    uint64_t searched = start;  // bytes before it hold no terminator
    while (true) {
        std::span<const uint8_t> bytes = file.bytes();
        if (bytes.size() > searched &&
            std::memchr(bytes.data() + searched, 0, bytes.size() - searched) != nullptr)
            return;
        if (bytes.size() < wanted) return;  // the file has ended
        searched = std::max<uint64_t>(searched, bytes.size());
        if (searched - start >= description_byte_limit) description_too_long(path, messages);
        wanted = std::min(bytes.size() + std::max(description_step, bytes.size() - start),
                          start + description_byte_limit);
        if (!file.read_to(wanted)) cannot_read_module(path, messages);
    }
}

// An extended module behind a header already read and checked.
ModuleFile read_extended(FilePrefix& file, const std::string& path, ModuleReach reach,
                         ModuleMessages messages) {
    ModuleFile module;
    module.path = path;
    module.reach = reach;
    module.messages = messages;
    module.header = *record_at<ExtendedModuleHeader>(file.bytes(), 0);
    const ExtendedModuleHeader& h = module.header;
    // As far as the tables reach and no further: with the listing's reach, the image behind
    // them is read only when the tables stand behind it, and the relocation list never.
    uint64_t extent = std::max({uint64_t{h.export_table_offset} + h.export_table_size,
                                uint64_t{h.unresolved_table_offset} + h.unresolved_table_size,
                                uint64_t{h.dependency_table_offset} + h.dependency_table_size});
    if (reach == ModuleReach::whole)
        extent =
            std::max({extent, uint64_t{h.section_offset} + h.section_file_size, relocation_end(h)});
    if (!file.may_hold(extent)) not_extended(path, messages);
    if (!file.read_to(extent)) cannot_read_module(path, messages);
    if (file.bytes().size() < extent) not_extended(path, messages);
    if (reach == ModuleReach::whole)
        read_description_bytes(file, relocation_end(h), path, messages);
    module.bytes = file.take();
    return module;
}

}  // namespace

void cannot_read_module(const std::string& path, ModuleMessages messages) {
    const int error = errno;  // before anything else can change it
    if (messages == ModuleMessages::quoted)
        fail(status_file, diagnostic("cannot read PLK module `" + path + "'\n"));
    fail(status_file, diagnostic(path + ": " +
                                 (error != 0 ? std::strerror(error) : "cannot be read") + "\n"));
}

void not_a_module(const std::string& path, const char* what, ModuleMessages messages) {
    if (messages == ModuleMessages::quoted)
        fail(status_file, diagnostic("the file `" + path + "' is not " + what + "\n"));
    // "an extended PLK module" reads "not an extended PLK module" behind the name.
    fail(status_file, diagnostic(path + ": not " + what + "\n"));
}

ModuleFile open_extended_module(const std::string& path, ModuleReach reach,
                                ModuleMessages messages) {
    // The header first, then as far as the reach asks.
    errno = 0;
    std::optional<FilePrefix> file = FilePrefix::open(path.c_str());
    if (!file || !file->read_to(extended_header_size)) cannot_read_module(path, messages);
    const ExtendedModuleHeader* header = record_at<ExtendedModuleHeader>(file->bytes(), 0);
    if (header == nullptr || !is_extended_module(*header)) not_extended(path, messages);
    return read_extended(*file, path, reach, messages);
}

std::variant<ModuleFile, LegacyModuleFile> open_module(const std::string& path,
                                                       ModuleMessages messages) {
    errno = 0;
    std::optional<FilePrefix> file = FilePrefix::open(path.c_str());
    if (!file || !file->read_to(extended_header_size)) cannot_read_module(path, messages);
    const LegacyModuleHeader* legacy = record_at<LegacyModuleHeader>(file->bytes(), 0);
    if (legacy == nullptr || legacy->magic != module_magic)
        not_a_module(path, "a PLK module", messages);
    if (!is_legacy_module(*legacy)) {
        if (record_at<ExtendedModuleHeader>(file->bytes(), 0) == nullptr)
            not_extended(path, messages);
        return read_extended(*file, path, ModuleReach::whole, messages);
    }
    LegacyModuleFile module;
    module.path = path;
    module.header = *legacy;
    module.messages = messages;
    const uint64_t extent = legacy_module_size(module.header);
    if (!file->may_hold(extent)) not_a_module(path, "a legacy PLK module", messages);
    if (!file->read_to(extent)) cannot_read_module(path, messages);
    if (file->bytes().size() < extent) not_a_module(path, "a legacy PLK module", messages);
    module.bytes = file->take();
    return module;
}

std::vector<ExportName> read_export_names(const ModuleFile& module) {
    const ExtendedModuleHeader& h = module.header;
    return walked(walk_table<ExportName>(module.bytes, h.export_table_offset, h.export_table_size,
                                         entry_count(h.export_count), min_export_entry,
                                         [](TableCursor& cursor, ExportName& entry) {
                                             return cursor.u32(entry.offset) &&
                                                    cursor.name(entry.name);
                                         }),
                  module);
}

std::vector<UnresolvedEntry> read_unresolved(const ModuleFile& module) {
    const ExtendedModuleHeader& h = module.header;
    return walked(walk_table<UnresolvedEntry>(
                      module.bytes, h.unresolved_table_offset, h.unresolved_table_size,
                      entry_count(h.unresolved_count), min_unresolved_entry,
                      [](TableCursor& cursor, UnresolvedEntry& entry) {
                          return cursor.u16(entry.relative_count) &&
                                 cursor.u16(entry.absolute_count) && cursor.name(entry.name) &&
                                 cursor.bytes(4 * uint64_t{entry.reference_count()}, entry.offsets);
                      }),
                  module);
}

std::vector<std::string_view> read_dependency_names(const ModuleFile& module) {
    const ExtendedModuleHeader& h = module.header;
    return walked(
        walk_table<std::string_view>(
            module.bytes, h.dependency_table_offset, h.dependency_table_size,
            entry_count(h.dependency_count), min_dependency_entry,
            [](TableCursor& cursor, std::string_view& name) { return cursor.name(name); }),
        module);
}

std::vector<uint32_t> read_relocations(const ModuleFile& module) {
    const ExtendedModuleHeader& h = module.header;
    return walked(walk_table<uint32_t>(module.bytes, h.reloc_table_offset,
                                       relocation_entry * uint64_t{h.reloc_count}, h.reloc_count,
                                       relocation_entry, take_offset),
                  module);
}

std::vector<uint32_t> read_relocations(const LegacyModuleFile& module) {
    const LegacyModuleHeader& h = module.header;
    std::optional<std::vector<uint32_t>> offsets = walk_table<uint32_t>(
        module.bytes, legacy_header_size + uint64_t{h.element_size},
        relocation_entry * uint64_t{h.reloc_count}, h.reloc_count, relocation_entry, take_offset);
    if (!offsets) not_a_module(module.path, "a legacy PLK module", module.messages);
    return std::move(*offsets);
}

std::optional<Description> read_description(const ModuleFile& module) {
    const uint64_t start = relocation_end(module.header);
    if (start >= module.bytes.size()) return std::nullopt;
    const char* text = reinterpret_cast<const char*>(module.bytes.data()) + start;
    const size_t left = module.bytes.size() - static_cast<size_t>(start);
    const void* end = std::memchr(text, 0, left);
    if (end == nullptr) return Description{std::string_view(text, left), true};
    return Description{std::string_view(text, static_cast<const char*>(end) - text), false};
}

}  // namespace plk
