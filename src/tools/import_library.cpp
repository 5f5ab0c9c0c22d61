#include "tools/import_library.hpp"

#include <cstdio>
#include <string_view>

#include "driver/failure.hpp"
#include "driver/run_tool.hpp"
#include "driver/temp_files.hpp"
#include "tools/module_reader.hpp"

namespace plk {

namespace {

// Bytes that would make the assembler read a quoted string differently.
bool breaks_quoted_text(unsigned char c) {
    return c == '"' || c == '\\' || c < 0x20 || c == 0x7F;
}

// A symbol also stands unquoted in ".globl" and as a label, where these end or split it.
bool breaks_symbol(unsigned char c) {
    return breaks_quoted_text(c) || c == ' ' || c == '#' || c == ';' || c == ',' || c == ':';
}

bool valid_module_name(std::string_view name) {
    for (unsigned char c : name)
        if (breaks_quoted_text(c)) return false;
    return true;
}

// An empty name would leave ".globl" without an operand.
bool valid_symbol_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (breaks_symbol(c)) return false;
    return true;
}

void write_assembly(const std::string& program_name, const std::string& text, bool append) {
    std::FILE* file = std::fopen(tmp_assembly_name, append ? "a" : "w");
    if (file == nullptr)
        fail(status_file, diagnostic(program_name, std::string("cannot open file `") +
                                                       tmp_assembly_name + "' for writing\n"));
    bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    written = std::fclose(file) == 0 && written;
    if (!written)
        fail(status_file, diagnostic(program_name, std::string("cannot write file `") +
                                                       tmp_assembly_name + "'\n"));
}

}  // namespace

std::string module_identifier(const std::string& module_name) {
    std::string identifier = module_name;
    for (char& c : identifier) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            c = '_';
    }
    return identifier;
}

std::string import_library_text(const std::string& module_name,
                                const std::vector<std::string>& exports) {
    const std::string id = module_identifier(module_name);
    std::string text;
    // Loader entry points.
    text += ".text\n";
    text += "Lmodh:\t.long\t0\n";
    text += "Lmodn:\t.ascii\t\"" + module_name + ".PLK\\0\"\n";
    text += "\t.globl\t_dlload_" + id + "\n";
    text += "_dlload_" + id + ":\n";
    text += "\tpushl\t$Lsyms\n";
    text += "\tpushl\t$Lstubs\n";
    text += "\tpushl\t$Lmodh\n";
    text += "\tpushl\t$Lmodn\n";
    text += "\tcall\t_dlstatbind\n";
    text += "\taddl\t$16,%esp\n";
    text += "\tret\n";
    text += "\t.globl\t_dlunload_" + id + "\n";
    text += "_dlunload_" + id + ":\n";
    text += "\tpushl\t$Lload\n";
    text += "\tpushl\t$Lsyms\n";
    text += "\tpushl\t$Lstubs\n";
    text += "\tpushl\t$Lmodh\n";
    text += "\tpushl\t$Lmodn\n";
    text += "\tcall\t_dlstatunbind\n";
    text += "\taddl\t$20,%esp\n";
    text += "\tret\n";
    text += "Lload:\tpushal\n";
    text += "\tcall\t_dlload_" + id + "\n";
    text += "\tpopal\n";
    text += "\tsubl\t$5,(%esp)\n";
    text += "\tret\n";
    // The names the loader binds, ended by an empty one.
    text += "Lsyms:\n";
    for (const std::string& name : exports) text += "\t.ascii\t\"" + name + "\\0\"\n";
    text += "\t.byte\t0\n";
    // One stub per name, in the same order.
    bool first = true;
    for (const std::string& name : exports) {
        text += "\t.align\t2,0xcc\n";
        if (first) text += "Lstubs:\n";
        first = false;
        text += "\t.globl\t" + name + "\n" + name + ":\n\tcall\tLload\n";
    }
    return text;
}

void make_import_library(const BuildOptions& options, const ToolSettings& settings) {
    const std::string& program = options.program_name;
    if (!options.module_path)
        fail(status_usage, diagnostic(program, "no PLK module name given (-h for help)\n"));
    if (!options.import_library_path)
        fail(status_usage, diagnostic(program, "no output file name given (-h for help)\n"));
    const std::string& module_path = *options.module_path;

    std::vector<std::string> exports;
    {
        ModuleFile module = open_extended_module(program, module_path);
        for (const ExportName& entry : read_export_names(module, program))
            exports.emplace_back(entry.name);
    }

    // Names are judged before any tool runs or any file is written.
    const std::string module_name = module_base_name(module_path);
    if (!valid_module_name(module_name))
        fail(status_file, diagnostic(program, "invalid module name `" + module_name + "'\n"));
    for (const std::string& name : exports)
        if (!valid_symbol_name(name))
            fail(status_file, diagnostic(program, "invalid symbol name `" + name +
                                                      "' in PLK module `" + module_path + "'\n"));

    if (options.autoresolved_import) {
        note_own_temporary(tmp_c_source_name);
        exit_on_tool_failure(run_tool({"zev3era", "-o", tmp_c_source_name, module_path}),
                             "zev3era");
        ToolStatus compiled =
            run_tool({settings.compiler, "-o", tmp_assembly_name, "-O2", "-S", tmp_c_source_name});
        std::remove(tmp_c_source_name);
        forget_own_temporary(tmp_c_source_name);
        exit_on_tool_failure(compiled, "gcc");
    }

    write_assembly(program, import_library_text(module_name, exports), options.autoresolved_import);
    arm_cleanup();

    exit_on_tool_failure(run_tool({settings.assembler, "-o", tmp_object_name, tmp_assembly_name}),
                         "as");
    exit_on_tool_failure(
        run_tool({settings.archiver, "crs", *options.import_library_path, tmp_object_name}), "ar");
}

}  // namespace plk
