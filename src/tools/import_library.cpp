#include "tools/import_library.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <string_view>

#include "support/cleanup_registry.hpp"
#include "support/failure.hpp"
#include "support/large_buffers.hpp"
#include "support/run_tool.hpp"
#include "support/signals.hpp"
#include "support/staged_file.hpp"
#include "tools/assembler_names.hpp"
#include "tools/module_reader.hpp"

namespace plk {

namespace {

// Bytes that would make the assembler read a quoted string differently.
bool breaks_quoted_text(unsigned char c) {
    return c == '"' || c == '\\' || c < 0x20 || c == 0x7F;
}

bool valid_module_name(std::string_view name) {
    for (unsigned char c : name)
        if (breaks_quoted_text(c)) return false;
    return true;
}

// A name outside the assembler's own characters stands quoted in ".globl" and as a label; one
// that cannot be quoted, or that the assembler would take for one of the object's sections,
// cannot stand at all.
bool valid_symbol_name(std::string_view name) {
    return quotable_assembler_name(name) && !section_like_name(name);
}

// The plain kind writes a new file of its own; the autoresolved kind appends to the compiler's
// file, when that is a regular file under the name itself (no link, and no FIFO to block on).
int open_assembly(bool append) {
    if (!append) return create_temporary(tmp_assembly_name);
    int fd = ::open(tmp_assembly_name,
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    struct stat info {};
    if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The cleanup is armed the moment the file is open for writing, so that a text cut short by a
// failed write or an interrupt never outlives the run.
void write_assembly(const std::string& text, bool append) {
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &caught_signals(), &previous);
    int fd = open_assembly(append);
    if (fd >= 0) arm_cleanup();
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (fd < 0) fail_cannot_write(tmp_assembly_name);
    bool written = write_fully(fd, text.data(), text.size());
    written = ::close(fd) == 0 && written;
    if (!written) fail_write(tmp_assembly_name);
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

namespace {

// Appends the text for `module_name` and `exports` in one pass, without temporaries per name.
template <typename Names>
void append_import_text(std::string& text, const std::string& module_name, const Names& exports) {
    const std::string id = module_identifier(module_name);
    size_t names = 0;
    for (const auto& name : exports) names += name.size();
    reserve_large(text, text.size() + 700 + 3 * module_name.size() + 5 * id.size() + 3 * names +
                            60 * exports.size());
    auto put = [&text](std::initializer_list<std::string_view> parts) {
        for (std::string_view part : parts) text.append(part);
    };
    // Loader entry points.
    put({".text\n", "Lmodh:\t.long\t0\n", "Lmodn:\t.ascii\t\"", module_name, ".PLK\\0\"\n"});
    put({"\t.globl\t_dlload_", id, "\n", "_dlload_", id, ":\n"});
    put({"\tpushl\t$Lsyms\n", "\tpushl\t$Lstubs\n", "\tpushl\t$Lmodh\n", "\tpushl\t$Lmodn\n",
         "\tcall\t_dlstatbind\n", "\taddl\t$16,%esp\n", "\tret\n"});
    put({"\t.globl\t_dlunload_", id, "\n", "_dlunload_", id, ":\n"});
    put({"\tpushl\t$Lload\n", "\tpushl\t$Lsyms\n", "\tpushl\t$Lstubs\n", "\tpushl\t$Lmodh\n",
         "\tpushl\t$Lmodn\n", "\tcall\t_dlstatunbind\n", "\taddl\t$20,%esp\n", "\tret\n"});
    put({"Lload:\tpushal\n", "\tcall\t_dlload_", id, "\n", "\tpopal\n", "\tsubl\t$5,(%esp)\n",
         "\tret\n"});
    // The names the loader binds, ended by an empty one.
    text.append("Lsyms:\n");
    for (const auto& name : exports) put({"\t.ascii\t\"", name, "\\0\"\n"});
    text.append("\t.byte\t0\n");
    // One stub per name, in the same order.
    bool first = true;
    for (const auto& name : exports) {
        text.append("\t.align\t2,0xcc\n");
        if (first) text.append("Lstubs:\n");
        first = false;
        const std::string symbol = assembler_name(name);
        put({"\t.globl\t", symbol, "\n", symbol, ":\n\tcall\tLload\n"});
    }
}

}  // namespace

std::string import_library_text(const std::string& module_name,
                                const std::vector<std::string>& exports) {
    std::string text;
    append_import_text(text, module_name, exports);
    return text;
}

void make_import_library(const ImportRequest& request) {
    if (!request.module_path)
        fail(status_usage, diagnostic("no PLK module name given (-h for help)\n"));
    if (!request.import_library_path)
        fail(status_usage, diagnostic("no output file name given (-h for help)\n"));
    const std::string& module_path = *request.module_path;

    // The names point into the module's bytes, which stay until the text is written.
    ModuleFile module = open_extended_module(module_path);
    std::vector<std::string_view> exports;
    for (const ExportName& entry : read_export_names(module)) exports.push_back(entry.name);

    // Names are judged before any tool runs or any file is written.
    const std::string& module_name = request.module_name;
    if (!valid_module_name(module_name))
        fail(status_file, diagnostic("invalid module name `" + module_name + "'\n"));
    for (std::string_view name : exports)
        if (!valid_symbol_name(name))
            fail(status_file, diagnostic("invalid symbol name `" + std::string(name) +
                                         "' in PLK module `" + module_path + "'\n"));

    if (request.autoresolved_import) {
        clear_temporary_name(tmp_c_source_name);
        note_own_temporary(tmp_c_source_name);
        exit_on_tool_failure(
            run_tool({"zev3era", "-o", tmp_c_source_name, operand_path(module_path)}), "zev3era");
        clear_temporary_name(tmp_assembly_name);
        ToolStatus compiled =
            run_tool({request.compiler, "-o", tmp_assembly_name, "-O2", "-S", tmp_c_source_name});
        std::remove(tmp_c_source_name);
        forget_own_temporary(tmp_c_source_name);
        exit_on_tool_failure(compiled, "gcc");
    }

    {
        std::string text;
        append_import_text(text, module_name, exports);
        write_assembly(text, request.autoresolved_import);
    }
    exports.clear();
    module = ModuleFile{};

    clear_temporary_name(tmp_object_name);
    exit_on_tool_failure(run_tool({request.assembler, "-o", tmp_object_name, tmp_assembly_name}),
                         "as");
    // The archiver updates a copy beside the library, which replaces it whole once it is done.
    StagedFile library(*request.import_library_path);
    ToolStatus archived = run_tool({request.archiver, "crs", library.tool_path(), tmp_object_name});
    if (!archived.succeeded()) library.discard();
    exit_on_tool_failure(archived, "ar");
    library.commit();
}

}  // namespace plk
