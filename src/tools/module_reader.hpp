// Reading existing modules for listing, import libraries, the resolver's text and plkdump.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "module/module_format.hpp"
#include "support/file_bytes.hpp"

namespace plk {

// The longest description read, terminator included; past it reading stops.
inline constexpr uint64_t description_byte_limit = uint64_t{64} << 20;

// How far a module is read: the listing's reach (the header and the three name tables), or the
// whole module (its image, relocation list and description as well).
enum class ModuleReach { tables, whole };

// How a module that cannot be read is reported.
enum class ModuleMessages {
    // The tool's listings and import libraries: "cannot read PLK module `m.plk'" and "the file
    // `m.plk' is not an extended PLK module".
    quoted,
    // plkdump and zev3era, as the programs beside them say it: the file, then why, the system's
    // reason where there is one: "m.plk: No such file or directory", "m.plk: not an extended
    // PLK module".
    file_first,
};

struct ModuleFile {
    std::string path;
    FileBytes bytes;
    ExtendedModuleHeader header;
    ModuleReach reach = ModuleReach::tables;
    ModuleMessages messages = ModuleMessages::quoted;
};

struct LegacyModuleFile {
    std::string path;
    FileBytes bytes;  // header, section image, relocation list
    LegacyModuleHeader header;
    ModuleMessages messages = ModuleMessages::quoted;
};

struct ExportName {
    uint32_t offset;
    std::string_view name;  // points into ModuleFile::bytes
};

enum class ReferenceKind { pc_relative, absolute };

// One entry of the unresolved table: the PC-relative references' offsets come first, then the
// absolute ones, each as stored.
struct UnresolvedEntry {
    std::string_view name;  // points into ModuleFile::bytes
    uint16_t relative_count = 0;
    uint16_t absolute_count = 0;
    const uint8_t* offsets = nullptr;  // relative_count + absolute_count u32 values

    size_t reference_count() const { return size_t{relative_count} + absolute_count; }
    uint32_t reference_offset(size_t k) const { return load_u32(offsets + 4 * k); }
    ReferenceKind reference_kind(size_t k) const {
        return k < relative_count ? ReferenceKind::pc_relative : ReferenceKind::absolute;
    }
};

// Cannot be opened or read: cannot_read_module's message, status_file. Shorter than 80 bytes,
// no "PLK1", element_size not -1, or tables outside the file: not_a_module's message for "an
// extended PLK module", status_file. With ModuleReach::whole the section image and the
// relocation list must lie inside the file too, and the description is read up to its
// terminator; none within description_byte_limit bytes ends the run with "the description of
// PLK module `<path>' is longer than 64 MB" ("<path>: description longer than 64 MB"), status_file.
ModuleFile open_extended_module(const std::string& path, ModuleReach reach = ModuleReach::tables,
                                ModuleMessages messages = ModuleMessages::quoted);

// Either kind, read whole. Besides the failures above: shorter than 16 bytes or no "PLK1", "a
// PLK module"; a legacy module whose image or relocation list the file does not hold, "a legacy
// PLK module".
std::variant<ModuleFile, LegacyModuleFile> open_module(
    const std::string& path, ModuleMessages messages = ModuleMessages::quoted);

// The two failures of reading a module, worded as `messages` says: the module cannot be read
// (the reason is errno's, when it is set), or it is not `what` ("an extended PLK module").
[[noreturn]] void cannot_read_module(const std::string& path, ModuleMessages messages);
[[noreturn]] void not_a_module(const std::string& path, const char* what, ModuleMessages messages);

// The tables, each walked by the one table walker: a walk that leaves its table, or entries
// that do not fill it exactly, end the run with the "not an extended PLK module" message
// ("not a legacy PLK module" for a legacy module's relocation list).
std::vector<ExportName> read_export_names(const ModuleFile& module);
std::vector<UnresolvedEntry> read_unresolved(const ModuleFile& module);
std::vector<std::string_view> read_dependency_names(const ModuleFile& module);
// These two need a module read whole.
std::vector<uint32_t> read_relocations(const ModuleFile& module);
std::vector<uint32_t> read_relocations(const LegacyModuleFile& module);

// The description: the bytes behind the relocation list up to the first zero byte, or up to
// the end of a file that ends before its terminator (`cut_off`); nothing when the file ends with
// the relocation list. Needs a module read whole.
struct Description {
    std::string_view text;  // points into ModuleFile::bytes
    bool cut_off = false;
};
std::optional<Description> read_description(const ModuleFile& module);

}  // namespace plk
