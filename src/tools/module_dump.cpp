#include "tools/module_dump.hpp"

#include <cstdio>
#include <variant>

#include "support/failure.hpp"
#include "support/printable.hpp"

namespace plk {

namespace {

const char* kind_name(ReferenceKind kind) {
    return kind == ReferenceKind::pc_relative ? "pc-relative" : "absolute";
}

void append_hex(std::string& out, uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    out += text;
}

// A header line of the text form: the label in a column of its own.
void append_field(std::string& out, const char* label, const std::string& value) {
    char text[32];
    std::snprintf(text, sizeof text, "  %-20s", label);
    out += text;
    out += value;
    out += '\n';
}

std::string decimal(uint64_t value) {
    return std::to_string(value);
}

std::string hex(uint32_t value) {
    std::string text;
    append_hex(text, value);
    return text;
}

// A start-up or shutdown routine's offset, -1 for none.
std::string routine(int32_t offset) {
    return offset == -1 ? "none" : hex(static_cast<uint32_t>(offset));
}

std::string table_field(uint32_t count, uint32_t offset, uint32_t size) {
    return decimal(count) + " at " + decimal(offset) + ", " + decimal(size) + " bytes";
}

void append_heading(std::string& out, const char* name, size_t count) {
    out += name;
    out += " (" + decimal(count) + "):\n";
}

// JSON members are written in order, separated by commas.
class JsonObject {
  public:
    explicit JsonObject(std::string& out) : out_(out) { out_ += '{'; }
    std::string& key(const char* name) {
        if (!first_) out_ += ',';
        first_ = false;
        out_ += '"';
        out_ += name;
        out_ += "\":";
        return out_;
    }
    void number(const char* name, int64_t value) { key(name) += std::to_string(value); }
    void string(const char* name, std::string_view value) { key(name) += json_string(value); }
    void end() { out_ += '}'; }

  private:
    std::string& out_;
    bool first_ = true;
};

void append_json_offsets(std::string& out, const std::vector<uint32_t>& offsets) {
    out += '[';
    for (size_t i = 0; i < offsets.size(); ++i) {
        if (i > 0) out += ',';
        out += std::to_string(offsets[i]);
    }
    out += ']';
}

// The relocation list, an offset a line.
void append_relocations(std::string& out, const std::vector<uint32_t>& list) {
    append_heading(out, "relocations", list.size());
    for (uint32_t offset : list) {
        out += "  ";
        append_hex(out, offset);
        out += '\n';
    }
}

// Every table of an extended module, walked before anything is written.
struct Tables {
    std::vector<ExportName> exports;
    std::vector<std::string_view> dependencies;
    std::vector<UnresolvedEntry> unresolved;
    std::vector<uint32_t> relocations;
    std::optional<Description> description;
};

Tables read_tables(const ModuleFile& module) {
    return {read_export_names(module), read_dependency_names(module), read_unresolved(module),
            read_relocations(module), read_description(module)};
}

// Numbers by name, in order.
void add_numbers(JsonObject& object,
                 std::initializer_list<std::pair<const char*, int64_t>> numbers) {
    for (const auto& [name, value] : numbers) object.number(name, value);
}

// A module's document begins with its file and kind; its header object, opened, follows.
JsonObject open_document(JsonObject& top, std::string& out, const std::string& path,
                         const char* kind) {
    top.string("file", path);
    top.string("kind", kind);
    top.key("header");
    return JsonObject(out);
}

}  // namespace

std::string json_string(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() + 2);
    out += '"';
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte >= 0x7F) {
            out += "\\u00";
            out += digits[byte >> 4];
            out += digits[byte & 0xF];
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

std::string module_dump_text(const ModuleFile& module, bool relocations) {
    // Every table is walked before anything is written.
    const ExtendedModuleHeader& h = module.header;
    const Tables tables = read_tables(module);
    const auto& [exports, dependencies, unresolved, list, description] = tables;

    std::string out = printable(module.path) + ": extended module\n";
    append_field(out, "section size", decimal(h.section_size));
    append_field(out, "stored size", decimal(h.section_file_size));
    append_field(out, "image offset", decimal(h.section_offset));
    append_field(out, "_init", routine(h.init_offset));
    append_field(out, "_fini", routine(h.fini_offset));
    append_field(out, "header size", decimal(h.header_size));
    append_field(out, "version", decimal(h.version_major) + "." + decimal(h.version_minor));
    char flags[8];
    std::snprintf(flags, sizeof flags, "0x%04x", unsigned{h.flags});
    append_field(out, "flags", flags);
    append_field(out, "exports",
                 table_field(h.export_count, h.export_table_offset, h.export_table_size));
    append_field(
        out, "dependencies",
        table_field(h.dependency_count, h.dependency_table_offset, h.dependency_table_size));
    append_field(
        out, "unresolved",
        table_field(h.unresolved_count, h.unresolved_table_offset, h.unresolved_table_size));
    append_field(out, "relocations",
                 decimal(h.reloc_count) + " at " + decimal(h.reloc_table_offset));
    // A module without one has no line: "none" would read as a description of that text.
    if (description) {
        out += "description: " + printable(description->text);
        if (description->cut_off) out += " (cut off by the end of the file)";
        out += '\n';
    }

    append_heading(out, "exports", exports.size());
    for (const ExportName& entry : exports) {
        out += "  ";
        append_hex(out, entry.offset);
        out += ' ' + printable(entry.name) + '\n';
    }
    append_heading(out, "dependencies", dependencies.size());
    for (std::string_view name : dependencies) out += "  " + printable(name) + '\n';
    append_heading(out, "unresolved", unresolved.size());
    for (const UnresolvedEntry& entry : unresolved) {
        out += "  " + printable(entry.name) + '\n';
        for (size_t k = 0; k < entry.reference_count(); ++k) {
            out += "    ";
            append_hex(out, entry.reference_offset(k));
            out += ' ';
            out += kind_name(entry.reference_kind(k));
            out += '\n';
        }
    }
    if (relocations) append_relocations(out, list);
    return out;
}

std::string module_dump_text(const LegacyModuleFile& module, bool relocations) {
    const LegacyModuleHeader& h = module.header;
    const std::vector<uint32_t> list = read_relocations(module);
    std::string out = printable(module.path) + ": legacy module\n";
    append_field(out, "section size", decimal(h.element_size));
    append_field(out, "symbol offset", hex(h.symbol_offset));
    append_field(out, "relocations", decimal(h.reloc_count));
    if (relocations) append_relocations(out, list);
    return out;
}

std::string module_dump_json(const ModuleFile& module, bool relocations) {
    const ExtendedModuleHeader& h = module.header;
    const Tables tables = read_tables(module);
    const auto& [exports, dependencies, unresolved, list, description] = tables;

    std::string out;
    JsonObject top(out);
    JsonObject header = open_document(top, out, module.path, "extended");
    add_numbers(header, {{"section_offset", h.section_offset},
                         {"element_size", h.element_size},
                         {"reloc_count", h.reloc_count},
                         {"header_size", h.header_size},
                         {"version_major", h.version_major},
                         {"version_minor", h.version_minor},
                         {"flags", h.flags},
                         {"reloc_table_offset", h.reloc_table_offset},
                         {"export_count", h.export_count},
                         {"export_table_offset", h.export_table_offset},
                         {"export_table_size", h.export_table_size},
                         {"dependency_count", h.dependency_count},
                         {"dependency_table_offset", h.dependency_table_offset},
                         {"dependency_table_size", h.dependency_table_size},
                         {"unresolved_count", h.unresolved_count},
                         {"unresolved_table_offset", h.unresolved_table_offset},
                         {"unresolved_table_size", h.unresolved_table_size},
                         {"section_size", h.section_size},
                         {"section_file_size", h.section_file_size},
                         {"init_offset", h.init_offset},
                         {"fini_offset", h.fini_offset}});
    header.end();
    if (description)
        top.string("description", description->text);
    else
        top.key("description") += "null";

    top.key("exports") += '[';
    for (size_t i = 0; i < exports.size(); ++i) {
        if (i > 0) out += ',';
        JsonObject entry(out);
        entry.number("offset", exports[i].offset);
        entry.string("name", exports[i].name);
        entry.end();
    }
    out += ']';
    top.key("dependencies") += '[';
    for (size_t i = 0; i < dependencies.size(); ++i) {
        if (i > 0) out += ',';
        out += json_string(dependencies[i]);
    }
    out += ']';
    top.key("unresolved") += '[';
    for (size_t i = 0; i < unresolved.size(); ++i) {
        if (i > 0) out += ',';
        JsonObject entry(out);
        entry.string("name", unresolved[i].name);
        entry.key("references") += '[';
        for (size_t k = 0; k < unresolved[i].reference_count(); ++k) {
            if (k > 0) out += ',';
            JsonObject reference(out);
            reference.number("offset", unresolved[i].reference_offset(k));
            reference.string("kind", kind_name(unresolved[i].reference_kind(k)));
            reference.end();
        }
        out += ']';
        entry.end();
    }
    out += ']';
    if (relocations) append_json_offsets(top.key("relocations"), list);
    top.end();
    out += '\n';
    return out;
}

std::string module_dump_json(const LegacyModuleFile& module, bool relocations) {
    const LegacyModuleHeader& h = module.header;
    const std::vector<uint32_t> list = read_relocations(module);
    std::string out;
    JsonObject top(out);
    JsonObject header = open_document(top, out, module.path, "legacy");
    add_numbers(header, {{"symbol_offset", h.symbol_offset},
                         {"element_size", h.element_size},
                         {"reloc_count", h.reloc_count}});
    header.end();
    if (relocations) append_json_offsets(top.key("relocations"), list);
    top.end();
    out += '\n';
    return out;
}

void dump_modules(const DumpRequest& request) {
    bool first = true;
    for (const std::string& path : request.modules) {
        const std::variant<ModuleFile, LegacyModuleFile> module =
            open_module(path, ModuleMessages::file_first);
        std::string text = std::visit(
            [&](const auto& opened) {
                return request.json ? module_dump_json(opened, request.relocations)
                                    : module_dump_text(opened, request.relocations);
            },
            module);
        // The text form separates modules by a blank line.
        if (!request.json && !first) std::fputc('\n', stdout);
        first = false;
        std::fwrite(text.data(), 1, text.size(), stdout);
        // A later module's failure message comes after these lines when both streams meet, and
        // lines that never arrived end the run at once.
        flush_standard_output();
        // Shown as far as it goes, but a module whose file ends inside its description is no
        // module as written: the run ends there.
        const auto* extended = std::get_if<ModuleFile>(&module);
        const std::optional<Description> description =
            extended ? read_description(*extended) : std::nullopt;
        if (description && description->cut_off)
            fail(status_file,
                 diagnostic(path + ": description cut off by the end of the file\n"));
    }
}

}  // namespace plk
