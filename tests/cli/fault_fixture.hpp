// A run folder where every outside tool is a stand-in script: a linker that hands over a
// prepared linker output, an assembler, an archiver, a compiler and a symbol resolver that do
// the least their callers need. Tests replace one of them to make it fail, die or misbehave.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "testlib/coff_builder.hpp"
#include "testlib/process.hpp"

namespace plk::test {

// A linker output with one section: `exports` defined symbols at 0, 4, 8, ..., optionally an
// undefined symbol `_missing` with one absolute reference, and optionally constructor bounds
// that differ (so the build writes plk_tmpi.o and links a second time).
inline std::vector<uint8_t> linker_output(size_t exports, bool with_missing, bool with_ctors,
                                          size_t section_size = 64) {
    size_t size = section_size > 4 * exports + 8 ? section_size : 4 * exports + 8;
    CoffBuilder builder = single_section(std::vector<uint8_t>(size, 0x90));
    for (size_t i = 0; i < exports; ++i)
        builder.add_symbol({"_exported_" + std::to_string(i), static_cast<uint32_t>(4 * i), 1, 2});
    if (with_missing) {
        uint32_t missing = builder.add_symbol({"_missing", 0, 0, 2});
        builder.sections[0].relocations.push_back({0, missing, 6});
    }
    if (with_ctors) {
        builder.add_symbol({"zorva_first_ctor", 0, 1, 2});
        builder.add_symbol({"zorva_last_ctor", 4, 1, 2});
    }
    return builder.build();
}

class FaultRun {
  public:
    TempDir dir;
    RunOptions options;

    FaultRun() {
        bin_ = dir.file("bin");
        ::mkdir(bin_.c_str(), 0755);
        options.cwd = dir.path();
        options.env["PATH"] = bin_ + ":/usr/bin:/bin";
        options.env["PLK_LD_LIBRARY_PATH"] = dir.path();
        options.env["ZVDIR"] = std::nullopt;
        options.env["PLK_SC"] = std::nullopt;
        options.env["PLK_LD"] = "fake-ld";
        options.env["PLK_AS"] = "fake-as";
        options.env["PLK_AR"] = "fake-ar";
        options.env["PLK_CC"] = "fake-cc";
        set_linker_output(linker_output(3, false, false));
        // Each stand-in notes its run in "log"; the linker hands over good.o without writing a
        // byte (a hard link), so it works under any file-size limit.
        tool("fake-ld", "ln -f good.o plk_tmp.o");
        tool("fake-as", "cp plk_tmp.s plk_tmp.o");
        tool("fake-ar", "cp \"$3\" \"$2\"");
        tool("fake-cc", "printf '# compiled\\n' > plk_tmp.s");
        tool("zev3era", "printf 'int x;\\n' > plk_tmp.c");
    }

    void set_linker_output(const std::vector<uint8_t>& bytes) {
        write_file(dir.file("good.o"), bytes);
    }

    // A stand-in on PATH: notes its name in "log", then runs `body`. It starts with SIGXFSZ at
    // its default (as the tool leaves it for tools) and ignores it, so that its note survives a
    // file-size limit of 0.
    void tool(const std::string& name, const std::string& body) {
        write_script(bin_ + "/" + name, "#!/bin/sh\ntrap '' XFSZ\necho " + name +
                                            " >> log 2>/dev/null\n" + body + "\n");
    }

    // Takes a stand-in off PATH, and with it a program of that name installed on this machine
    // (the packaged zev3era in /usr/bin, say): the system's folders are then seen through a
    // folder of links to all their programs but that one.
    void remove_tool(const std::string& name) {
        std::remove((bin_ + "/" + name).c_str());
        const std::string system = bin_ + "/system";
        ::mkdir(system.c_str(), 0755);
        for (const char* folder : {"/usr/bin", "/bin"}) {
            std::error_code error;
            for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
                const std::string program = entry.path().filename().string();
                // The second folder's link of a program both hold fails, and may.
                std::error_code linked;
                if (program != name)
                    std::filesystem::create_symlink(entry.path(), system + "/" + program, linked);
            }
        }
        options.env["PATH"] = bin_ + ":" + system;
    }

    RunResult run(const std::vector<std::string>& args) {
        std::vector<std::string> argv = command();
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, options);
    }

    // The tool with limits or dispositions set by a shell first (`setup`: e.g. "ulimit -f 8").
    RunResult run_after(const std::string& setup, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/bin/sh", "-c", setup + "\nexec \"$@\"", "sh"};
        for (const std::string& word : command()) argv.push_back(word);
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, options);
    }

    // From now on the tool runs as a user whom permissions bind: as the superuser (CI runs as
    // one) the folder becomes nobody's and the tool runs as nobody; any other user stays itself.
    void as_other_user() {
        if (::geteuid() != 0) return;
        run_program({"chown", "-R", "nobody:nogroup", dir.path()});
        prefix_ = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    }
    bool other_user() const { return !prefix_.empty(); }

    // The words that start the tool: the user change, if any, then the tool.
    std::vector<std::string> command() const {
        std::vector<std::string> words = prefix_;
        words.push_back(tool_binary());
        return words;
    }

    // The entries of the folder other than the stand-ins, their log and the prepared output.
    std::vector<std::string> left_files() const {
        std::vector<std::string> left;
        for (const std::string& name : dir.entries())
            if (name != "bin" && name != "log" && name != "good.o") left.push_back(name);
        return left;
    }

    // The stand-ins that ran, one name a line.
    std::string log() const {
        if (!dir.exists("log")) return "";
        std::vector<uint8_t> bytes = read_file(dir.file("log"));
        return std::string(bytes.begin(), bytes.end());
    }

    std::string program() const { return tool_binary(); }

  private:
    std::string bin_;
    std::vector<std::string> prefix_;
};

}  // namespace plk::test
