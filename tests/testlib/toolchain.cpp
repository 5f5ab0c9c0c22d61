/*
 * Drives the cross toolchain for the tests: it compiles, assembles, archives and links small
 * inputs, and turns the listings of nm and objdump into structs. run_cross starts the prefixed
 * tools, and the helpers that build or list pass its result through checked, so a failed command
 * ends in an exception carrying its output. Helpers that make a file return its path, which lets
 * one feed the next. toolchain_env holds the settings under which the tool itself finds these same
 * programs.
 */
#include "testlib/toolchain.hpp"

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "testlib/file_text.hpp"

namespace plk::test {
namespace {

// The folder and the last extension are dropped: "dir/a.tar.gz" gives "a.tar". A leading dot does
// not start an extension here, so ".hidden" stays whole.
std::string stem_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = base.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

// The result includes the dot. A dot before the last slash belongs to a folder, so "out.d/file"
// has no extension.
std::string extension_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    return path.substr(dot);
}

// Returns the result it was given, so it can wrap a call. A program that could not be started is
// caught as well, through its status of 127.
RunResult checked(const std::string& what, const RunResult& result) {
    if (result.status != 0 || result.signaled)
        throw std::runtime_error(what + " failed with status " + std::to_string(result.status) +
                                 ":\n" + result.err + result.out);
    return result;
}

// For messages only: words are not quoted, so the text may not be a command that can be pasted.
std::string join(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
    return text;
}

}  // namespace

std::string cross_tool(const std::string& name) {
    return cross_prefix + name;
}

std::string cross_tool_dir() {
    // The shell does the lookup and prints the full path: "/usr/bin/x-ld" gives "/usr/bin". When
    // the linker is not found, the output is empty and so is the result.
    RunResult r = run_program({"sh", "-c", "command -v " + cross_tool("ld")});
    std::string path = r.out.substr(0, r.out.find('\n'));
    return path.substr(0, path.rfind('/'));
}

bool toolchain_available() {
    for (const char* tool : {"gcc", "g++", "as", "ar", "ld", "nm", "objdump", "objcopy"})
        if (!on_path(cross_tool(tool))) return false;
    return true;
}

// A command with options in one string, so whoever uses it has to split it at the spaces, as the
// shell does in the script of write_keeping_linker.
std::string real_linker_setting() {
    return cross_tool("ld") + " --oformat pe-i386";
}

std::string library_dir() {
    return source_dir() + "/lib";
}

// The nullopt entries remove variables from the inherited environment, so that a developer's own
// settings do not reach the tool under test.
std::map<std::string, std::optional<std::string>> toolchain_env() {
    return {
        {"PLK_LD", real_linker_setting()},
        {"PLK_AS", cross_tool("as")},
        {"PLK_AR", cross_tool("ar")},
        {"PLK_CC", cross_tool("gcc")},
        {"PLK_LD_LIBRARY_PATH", library_dir()},
        {"PLK_SC", std::nullopt},
        {"ZVDIR", std::nullopt},
    };
}

// clear_env stays false, so the child keeps the PATH on which the cross tools are found.
RunOptions toolchain_options(const std::string& cwd) {
    RunOptions options;
    options.cwd = cwd;
    options.env = toolchain_env();
    return options;
}

// The result is not checked, which leaves tests free to expect a failure.
RunResult run_tool_with_toolchain(const std::string& cwd, const std::vector<std::string>& args) {
    return run_tool_binary(args, toolchain_options(cwd));
}

// Leaves the judgement of the status to the caller. An empty cwd runs the tool in the test's
// current folder.
RunResult run_cross(const std::string& tool, const std::vector<std::string>& args,
                    const std::string& cwd) {
    std::vector<std::string> argv{cross_tool(tool)};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.cwd = cwd;
    return run_program(argv, options);
}

std::string write_source(const std::string& dir, const std::string& name, const std::string& text) {
    std::string path = dir + "/" + name;
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    // Also catches a file that could not be opened, since the stream has been in a failed state
    // from then on.
    if (!f) throw std::runtime_error("cannot write " + path);
    return path;
}

std::string compile_source(const std::string& dir, const std::string& source_path,
                           const std::vector<std::string>& flags, const std::string& chosen) {
    std::string ext = extension_of(source_path);
    // An explicit choice wins; otherwise ".c" selects gcc and any other extension g++.
    std::string compiler = !chosen.empty() ? chosen : ext == ".c" ? "gcc" : "g++";
    // Named by the stem alone, so "a.c" and "a.cpp" compiled into one folder both write "a.o", the
    // later replacing the earlier.
    std::string output = dir + "/" + stem_of(source_path) + ".o";
    std::vector<std::string> args{"-c", "-O1"};
    // The caller's flags follow -O1 so that they can override it: the compiler obeys the last -O
    // option.
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), {"-o", output, source_path});
    checked(cross_tool(compiler) + " " + join(args), run_cross(compiler, args));
    return output;
}

std::string compile_text(const std::string& dir, const std::string& name, const std::string& text,
                         const std::vector<std::string>& flags, const std::string& compiler) {
    return compile_source(dir, write_source(dir, name, text), flags, compiler);
}

// The list has at least one entry. Plain g++ stands in when neither variant is on PATH, without
// being looked for itself.
std::vector<std::string> cxx_compilers() {
    std::vector<std::string> found;
    for (const char* variant : {"g++-win32", "g++-posix"})
        if (on_path(cross_tool(variant))) found.push_back(variant);
    if (found.empty()) found.push_back("g++");
    return found;
}

std::vector<std::string> cxx_module_libraries(const std::string& compiler) {
    std::vector<std::string> paths;
    // Paths are returned in this order, with libstdc++ ahead of the libraries it draws on, as a
    // linker that scans archives from left to right needs.
    for (const char* library : {"libstdc++.a", "libsupc++.a", "libgcc_eh.a", "libgcc.a"}) {
        RunResult r = checked(cross_tool(compiler) + " -print-file-name=" + library,
                              run_cross(compiler, {std::string("-print-file-name=") + library}));
        std::string path = r.out.substr(0, r.out.find('\n'));
        // When the compiler does not know a library it prints the bare name back, so a path
        // without a slash means it was not found.
        if (path.find('/') == std::string::npos)
            throw std::runtime_error(cross_tool(compiler) + " has no " + library);
        paths.push_back(path);
    }
    return paths;
}

std::string toolchain_data(const std::string& name) {
    return test_data_dir() + "/toolchain/data/" + name;
}

void write_debugged_sources(const std::string& dir) {
    for (const char* name : {"a.c", "b.c"})
        write_source(dir, name, read_text(toolchain_data(std::string("debugged/") + name)));
}

std::string assemble_text(const std::string& dir, const std::string& name,
                          const std::string& text) {
    std::string source = write_source(dir, name, text);
    std::string output = dir + "/" + stem_of(name) + ".o";
    checked("assembling " + name, run_cross("as", {"-o", output, source}));
    return output;
}

std::string make_archive(const std::string& dir, const std::string& name,
                         const std::vector<std::string>& members) {
    std::string archive = dir + "/" + name;
    // r adds or replaces members, so an existing archive of this name keeps its other members; s
    // writes the symbol index the linker looks names up in.
    std::vector<std::string> args{"crs", archive};
    args.insert(args.end(), members.begin(), members.end());
    checked("archiving " + name, run_cross("ar", args));
    return archive;
}

std::string link_like_tool(const std::string& cwd, const std::string& output,
                           const std::vector<std::string>& inputs) {
    // -L has to come before -T: the linker looks for plk.ld in the current folder and then in the
    // library folders named so far. -r keeps the output relocatable.
    std::vector<std::string> args{"--oformat", "pe-i386", "-X",          "-S", "-r",    "-o",
                                  output,      "-L",      library_dir(), "-T", "plk.ld"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    checked("linking " + output, run_cross("ld", args, cwd));
    // output must not be empty, since its first character is read. A relative one was written
    // under cwd, so the returned path is put together the same way.
    return output.front() == '/' ? output : cwd + "/" + output;
}

// The script stands in for the linker: it runs the real one with the same arguments, passes on a
// failure, and then copies plk_tmp.o to the first free name of link1.o, link2.o and so on, so a
// run that links several times leaves each result. plk_tmp.o is relative, so the script must start
// in the folder where the link writes it. dir is put in single quotes and so must not contain one.
std::string write_keeping_linker(const std::string& dir) {
    std::string path = dir + "/keep-ld";
    write_script(path, "#!/bin/sh\n" + real_linker_setting() +
                           " \"$@\" || exit $?\n"
                           "n=1\n"
                           "while [ -e '" +
                           dir +
                           "/link'$n.o ]; do n=$((n + 1)); done\n"
                           "cp plk_tmp.o '" +
                           dir + "/link'$n.o\n");
    return path;
}

// Links the section again with its address and the image base at 0, so that an absolute reference
// to offset 0x1c of the section is stored as plain 0x1c. The three helper files are left beside
// the linker's output.
std::vector<uint8_t> section_at_address_zero(const std::string& linker_output) {
    const std::string script = linker_output + ".zero.ld";
    const std::string image = linker_output + ".zero.exe";
    const std::string bytes = linker_output + ".zero.bin";
    // The temporary stream closes at the end of this statement, so the script is complete before
    // ld reads it.
    std::ofstream(script) << "SECTIONS { .text 0 : { *(.text) } /DISCARD/ : { *(*) } }\n";
    std::vector<std::string> args{"-T", script, "--image-base", "0", "-e", "0", "-o", image};
    // Each undefined symbol is defined as 0, as a final link would otherwise stop at it.
    for (const NmSymbol& s : nm_symbols(linker_output))
        if (s.type == 'U') args.push_back("--defsym=" + s.name + "=0");
    args.push_back(linker_output);
    checked("linking " + linker_output + " at address 0", run_cross("ld", args));
    checked("copying out " + image,
            run_cross("objcopy", {"-O", "binary", "-j", ".text", image, bytes}));
    std::ifstream in(bytes, std::ios::binary);
    // The extra parentheses keep this from being parsed as the declaration of a function.
    std::vector<uint8_t> section((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
    std::vector<SectionInfo> sections = section_infos(linker_output);
    // The input must have exactly one section; a second one would have been discarded by the
    // script unnoticed. Differing sizes mean that the copy does not match the section byte for
    // byte.
    if (sections.size() != 1 || section.size() != sections[0].size)
        throw std::runtime_error("the image at address 0 of " + linker_output +
                                 " has not the section's size");
    return section;
}

std::vector<NmSymbol> nm_symbols(const std::string& object_path) {
    // -p keeps the order of the symbol table instead of sorting by name, and -a includes symbols
    // meant for debuggers.
    RunResult result = checked("nm " + object_path, run_cross("nm", {"-p", "-a", object_path}));
    std::vector<NmSymbol> symbols;
    std::istringstream lines(result.out);
    std::string line;
    while (std::getline(lines, line)) {
        // "0000001c T _name" or "         U _name"
        if (line.size() < 11) continue;
        NmSymbol s;
        std::string value = line.substr(0, 8);
        // Undefined symbols have blanks in the value column, on which stoul would throw, so they
        // get 0. The columns are fixed: "0000001c T _name" gives 28, 'T' and "_name".
        s.value = value.find_first_not_of(' ') == std::string::npos
                      ? 0
                      : static_cast<uint32_t>(std::stoul(value, nullptr, 16));
        s.type = line[9];
        s.name = line.substr(11);
        symbols.push_back(s);
    }
    return symbols;
}

std::vector<std::string> section_names(const std::string& object_path) {
    RunResult result =
        checked("objdump -h " + object_path, run_cross("objdump", {"-h", object_path}));
    std::vector<std::string> names;
    std::istringstream lines(result.out);
    std::string line;
    while (std::getline(lines, line)) {
        // Section lines begin with the index: "  0 .text         00000040  ..."
        std::istringstream words(line);
        std::string index, name;
        if (!(words >> index >> name)) continue;
        // Drops the heading, whose first word is "Idx", and the line of flags beneath each
        // section.
        if (index.find_first_not_of("0123456789") != std::string::npos) continue;
        names.push_back(name);
    }
    return names;
}

std::vector<SectionInfo> section_infos(const std::string& object_path) {
    RunResult result =
        checked("objdump -h " + object_path, run_cross("objdump", {"-h", object_path}));
    std::vector<SectionInfo> sections;
    std::istringstream lines(result.out);
    std::string line;
    while (std::getline(lines, line)) {
        // "  0 .text  000002e8  00000000  00000000  0000003c  2**2"
        std::istringstream words(line);
        std::string index, name, size, vma, lma, offset;
        // The two address columns are read just to reach the file offset. Shorter lines fail here
        // and are skipped.
        if (!(words >> index >> name >> size >> vma >> lma >> offset)) continue;
        if (index.find_first_not_of("0123456789") != std::string::npos) continue;
        // Sizes and offsets are printed in hexadecimal without a prefix: "000002e8" is 744 and
        // "0000003c" is 60.
        sections.push_back({name, static_cast<uint32_t>(std::stoul(size, nullptr, 16)),
                            static_cast<uint32_t>(std::stoul(offset, nullptr, 16))});
    }
    return sections;
}

std::vector<ObjdumpRelocation> objdump_relocations(const std::string& object_path) {
    RunResult result =
        checked("objdump -r " + object_path, run_cross("objdump", {"-r", object_path}));
    std::vector<ObjdumpRelocation> relocations;
    std::istringstream lines(result.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string offset, type, value;
        if (!(words >> offset >> type >> value)) continue;
        // Headings such as "OFFSET TYPE VALUE" also have three words; an address of exactly eight
        // hexadecimal digits sets the entries apart.
        if (offset.size() != 8 || offset.find_first_not_of("0123456789abcdef") != std::string::npos)
            continue;
        // ".bss-0x000002c4": the addend objdump shows for section symbols is not part of the name.
        size_t addend = value.find("-0x");
        if (addend == std::string::npos) addend = value.find("+0x");
        // ".bss-0x000002c4" becomes ".bss". A value that starts with the addend is kept whole,
        // since cutting it would leave no name.
        if (addend != std::string::npos && addend > 0) value.resize(addend);
        relocations.push_back(
            {static_cast<uint32_t>(std::stoul(offset, nullptr, 16)), type, value});
    }
    return relocations;
}

// Finds the first shell block of the README that begins with the given text and returns its
// contents, that text included. The result is empty when no block matches or the README cannot be
// read.
std::string readme_commands(const std::string& first) {
    std::ifstream in(source_dir() + "/README.md", std::ios::binary);
    const std::string readme{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::string opening = "```sh\n" + first;
    size_t at = readme.find(opening);
    if (at == std::string::npos) return "";
    // Skips the six characters of the opening fence, its "sh" and the line break, so that the
    // search below finds the closing fence.
    at += 6;
    return readme.substr(at, readme.find("```", at) - at);
}

}  // namespace plk::test
