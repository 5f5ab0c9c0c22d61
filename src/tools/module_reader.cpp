/*
 * Loads the front of an extended module and turns its three tables into lists of names.
 * open_extended_module reads the header, then enough bytes to cover the tables, and its result is
 * what the three readers take. Each reader walks its table entry by entry and demands that the
 * last entry end exactly at the table's end. The names are views into ModuleFile::bytes, so they
 * hold only while that buffer lives unchanged. A malformed table ends the run instead of giving a
 * partial list.
 */
#include "tools/module_reader.hpp"

#include <algorithm>
#include <cstring>
#include <span>

#include "support/byte_order.hpp"
#include "support/failure.hpp"
#include "support/file_bytes.hpp"

namespace plk {

namespace {

// Smallest entries: an export is a 4-byte offset and a terminated name, an unresolved symbol two
// 16-bit counts and a terminated name, a dependency a terminated name.
constexpr size_t min_export_entry = 5;
constexpr size_t min_unresolved_entry = 5;
constexpr size_t min_dependency_entry = 1;

[[noreturn]] void not_extended(const std::string& path) {
    fail(status_file,
         diagnostic("the file `" + path + "' is not an extended PLK module\n"));
}

// Counts are signed in the header's reading: zero or below walks nothing.
size_t entry_count(uint32_t field) {
    // A field of 0xFFFFFFFF reads as -1 and gives 0 entries. The readers then accept only an empty
    // table, because their position stays at 0.
    int32_t count = static_cast<int32_t>(field);
    return count > 0 ? static_cast<size_t>(count) : 0;
}

// A table's bytes inside the file, or the end of the run.
std::span<const uint8_t> table_bytes(const ModuleFile& module, uint32_t offset, uint32_t size) {
    // Checked again here although open_extended_module has done so, so the readers also hold for a
    // ModuleFile filled in another way.
    if (!fits(module.bytes.size(), offset, size)) not_extended(module.path);
    return std::span<const uint8_t>(module.bytes).subspan(offset, size);
}

// The zero-terminated name at `pos`; `pos` moves behind its terminator. False when the table
// ends before the terminator.
bool take_name(std::span<const uint8_t> table, size_t& pos, std::string_view& name) {
    // The search stops at the table's end, so a missing terminator cannot lead into the bytes
    // behind it. At `pos` equal to the table's size nothing is searched and the result is false.
    // An empty name is accepted and moves `pos` by 1.
    const void* end = std::memchr(table.data() + pos, 0, table.size() - pos);
    if (end == nullptr) return false;
    size_t length = static_cast<const uint8_t*>(end) - (table.data() + pos);
    name = std::string_view(reinterpret_cast<const char*>(table.data() + pos), length);
    pos += length + 1;
    return true;
}

// Bounds the reservation by what the table could hold, since the count comes from the file: a
// count of one million with a 50-byte table and 5-byte entries reserves 10 places. The loops still
// walk the full count and fail when the bytes run out.
size_t initial_capacity(size_t count, size_t table_size, size_t min_entry) {
    return std::min(count, table_size / min_entry);
}

}  // namespace

ModuleFile open_extended_module(const std::string& path) {
    ModuleFile module;
    module.path = path;
    // The header first, then as far as its tables reach and no further: the relocation list
    // and the description behind them are never read.
    std::optional<FilePrefix> file = FilePrefix::open(path.c_str());
    if (!file || !file->read_to(extended_header_size))
        fail(status_file, diagnostic("cannot read PLK module `" + path + "'\n"));
    // A null header means too few bytes were there to hold one; that is reported as a wrong
    // format, not as a read failure.
    const ExtendedModuleHeader* header = record_at<ExtendedModuleHeader>(file->bytes(), 0);
    if (header == nullptr || !is_extended_module(*header)) not_extended(path);
    // Copied by value, so the offsets and sizes used below do not depend on the file's buffer.
    module.header = *header;
    const ExtendedModuleHeader& h = module.header;
    // The furthest end of the three tables, whatever order they lie in. The sums are made in 64
    // bits: offset 0xFFFFFFF0 with size 0x20 would wrap to 0x10 in 32 bits and look like a tiny
    // extent.
    const uint64_t extent = std::max({uint64_t{h.export_table_offset} + h.export_table_size,
                                      uint64_t{h.unresolved_table_offset} + h.unresolved_table_size,
                                      uint64_t{h.dependency_table_offset} + h.dependency_table_size});
    if (!file->read_to(extent))
        fail(status_file, diagnostic("cannot read PLK module `" + path + "'\n"));
    module.bytes = file->take();
    size_t size = module.bytes.size();
    // Judged against the bytes actually held, so a table reaching beyond them is refused before a
    // reader makes a span of it.
    if (!fits(size, h.export_table_offset, h.export_table_size) ||
        !fits(size, h.unresolved_table_offset, h.unresolved_table_size) ||
        !fits(size, h.dependency_table_offset, h.dependency_table_size))
        not_extended(path);
    return module;
}

std::vector<ExportName> read_export_names(const ModuleFile& module) {
    const ExtendedModuleHeader& h = module.header;
    std::span<const uint8_t> table =
        table_bytes(module, h.export_table_offset, h.export_table_size);
    size_t count = entry_count(h.export_count);
    std::vector<ExportName> names;
    names.reserve(initial_capacity(count, table.size(), min_export_entry));
    size_t pos = 0;
    for (size_t i = 0; i < count; ++i) {
        // `pos` never passes the table's size, so this subtraction cannot wrap; the steps below
        // keep that true by checking before they advance. An export named "ab" takes 4 + 3 = 7
        // bytes.
        if (table.size() - pos < 4) not_extended(module.path);
        ExportName entry{load_u32(table.data() + pos), {}};
        pos += 4;
        if (!take_name(table, pos, entry.name)) not_extended(module.path);
        names.push_back(entry);
    }
    // Bytes left over mean that the count and the table's size disagree, which is refused like a
    // table that ends too early.
    if (pos != table.size()) not_extended(module.path);
    return names;
}

std::vector<std::string_view> read_unresolved_names(const ModuleFile& module) {
    const ExtendedModuleHeader& h = module.header;
    std::span<const uint8_t> table =
        table_bytes(module, h.unresolved_table_offset, h.unresolved_table_size);
    size_t count = entry_count(h.unresolved_count);
    std::vector<std::string_view> names;
    names.reserve(initial_capacity(count, table.size(), min_unresolved_entry));
    size_t pos = 0;
    for (size_t i = 0; i < count; ++i) {
        if (table.size() - pos < 4) not_extended(module.path);
        // The two 16-bit counts are added in 64 bits, and each reference takes 4 bytes behind the
        // name. Counts of 2 and 1 with the name "foo" make an entry of 4 + 4 + 12 = 20 bytes.
        uint64_t references =
            uint64_t{load_u16(table.data() + pos)} + load_u16(table.data() + pos + 2);
        pos += 4;
        std::string_view name;
        if (!take_name(table, pos, name)) not_extended(module.path);
        // The references are stepped over unread, but they must lie inside the table, or the next
        // entry would start beyond its end.
        if (table.size() - pos < 4 * references) not_extended(module.path);
        pos += 4 * references;
        names.push_back(name);
    }
    if (pos != table.size()) not_extended(module.path);
    return names;
}

std::vector<std::string_view> read_dependency_names(const ModuleFile& module) {
    const ExtendedModuleHeader& h = module.header;
    std::span<const uint8_t> table =
        table_bytes(module, h.dependency_table_offset, h.dependency_table_size);
    size_t count = entry_count(h.dependency_count);
    std::vector<std::string_view> names;
    names.reserve(initial_capacity(count, table.size(), min_dependency_entry));
    size_t pos = 0;
    for (size_t i = 0; i < count; ++i) {
        std::string_view name;
        // Entries are bare names with no fixed part, so the terminator is the only thing that
        // separates one from the next.
        if (!take_name(table, pos, name)) not_extended(module.path);
        names.push_back(name);
    }
    if (pos != table.size()) not_extended(module.path);
    return names;
}

}  // namespace plk
