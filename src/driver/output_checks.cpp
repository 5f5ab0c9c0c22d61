#include "driver/output_checks.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "module/debug_companion.hpp"
#include "support/cleanup_registry.hpp"
#include "support/failure.hpp"
#include "support/output_target.hpp"
#include "support/worker_threads.hpp"

namespace plk {
namespace {

// Words of the linker command looked up by one share, and the most threads that look them up.
constexpr size_t words_per_share = 256;
constexpr unsigned lookup_workers = 4;

// What a path names: the file it leads to when there is one, else the place it would be made.
struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::string place;
};

FileIdentity existing_file(const struct stat& info) {
    return FileIdentity{.exists = true, .device = info.st_dev, .inode = info.st_ino, .place = {}};
}

FileIdentity identify(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return existing_file(info);
    FileIdentity identity;
    identity.place = resolved_place(find_output_target(path).final_path);
    return identity;
}

bool same_file(const FileIdentity& a, const FileIdentity& b) {
    if (a.exists != b.exists) return false;
    if (a.exists) return a.device == b.device && a.inode == b.inode;
    return !a.place.empty() && a.place == b.place;
}

// Existing files only: an input that is not there cannot be destroyed. Folders are left out (an
// output that is one fails to open, as before).
std::optional<FileIdentity> existing_input(const std::string& path) noexcept {
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode))
        return std::nullopt;
    return existing_file(info);
}

void add_existing_file(std::vector<FileIdentity>& files, const std::string& path) {
    if (std::optional<FileIdentity> file = existing_input(path)) files.push_back(*file);
}

// Each file that `words` name, in their order: thousands of objects are looked up in shares over
// the helpers.
void add_existing_files(std::vector<FileIdentity>& files, std::span<const std::string> words) {
    std::vector<std::optional<FileIdentity>> found(words.size());
    const auto shares = static_cast<unsigned>(
        std::clamp<size_t>(words.size() / words_per_share, 1, worker_count(lookup_workers)));
    run_in_shares(words.size(), shares, [&](unsigned, uint64_t begin, uint64_t end) noexcept {
        for (uint64_t at = begin; at < end; ++at) found[at] = existing_input(words[at]);
    });
    for (const std::optional<FileIdentity>& file : found)
        if (file) files.push_back(*file);
}

bool is_temporary(const std::string& path) {
    const std::string place = resolved_place(find_output_target(path).final_path);
    if (place.empty()) return false;
    for (const char* name : temporary_names)
        if (place == resolved_place(name)) return true;
    return false;
}

// A name longer than its folder takes (or a path longer than the system takes) could never be
// made: refused now, not after the whole build.
bool name_too_long(const std::string& path) {
    if (path.size() >= PATH_MAX) return true;
    const std::string target = find_output_target(path).final_path;
    const size_t slash = target.rfind('/');
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    const std::string folder = folder_of(target);
    long longest = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
    if (longest <= 0) longest = NAME_MAX;
    return target.size() >= PATH_MAX || name.size() > static_cast<size_t>(longest);
}

// The value of a linker option given as `-Lvalue`, `-L value`, `--long=value` or
// `--long value` at `words[i]` (moving `i` past a value in the next word), or nothing.
std::optional<std::string> option_value(const std::vector<std::string>& words, size_t& i,
                                        const std::string& short_form,
                                        const std::string& long_form) {
    const std::string& word = words[i];
    const bool separate = word == short_form || word == long_form;
    if (separate) return i + 1 < words.size() ? std::optional(words[++i]) : std::nullopt;
    if (word.rfind(long_form + "=", 0) == 0) return word.substr(long_form.size() + 1);
    if (word.size() > short_form.size() && word.rfind(short_form, 0) == 0)
        return word.substr(short_form.size());
    return std::nullopt;
}

// The archives -l names, found as the linker finds them: every -L folder of the command (all of
// them apply to every -l, wherever they stand) in order, and in each `lib<name>.a` (a
// relocatable link looks for no shared forms), or `<file>` itself for `-l:<file>`. The first
// found is the one read.
void add_searched_libraries(std::vector<FileIdentity>& files, const LinkerCommand& command) {
    std::vector<std::string> folders, libraries;
    for (size_t i = 0; i < command.entries.size(); ++i) {
        if (auto folder = option_value(command.entries, i, "-L", "--library-path"))
            folders.push_back(*folder);
        else if (auto library = option_value(command.entries, i, "-l", "--library"))
            libraries.push_back(*library);
    }
    for (const std::string& library : libraries) {
        const std::string name =
            library.rfind(':', 0) == 0 ? library.substr(1) : "lib" + library + ".a";
        for (const std::string& folder : folders) {
            struct stat info {};
            const std::string path = folder + "/" + name;
            if (::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
                files.push_back(existing_file(info));
                break;
            }
        }
    }
}

// What an output must not be: the files the run reads, which exist, and the modules it names,
// which may not yet. A file that is there is never an output that is not, so the files are looked
// up only when an output exists already (a clean build of thousands of objects looks up none).
class Inputs {
  public:
    Inputs(const LinkerCommand& command, const ToolSettings& settings,
           const std::vector<std::string>& response_files)
        : command_(command), settings_(settings), response_files_(response_files) {}

    const std::vector<FileIdentity>& files() {
        if (files_read_) return files_;
        files_read_ = true;
        // The words after the fixed front reach the linker; any that names a file may be read.
        if (command_.fixed_words < command_.entries.size())
            add_existing_files(files_, std::span(command_.entries).subspan(command_.fixed_words));
        add_searched_libraries(files_, command_);
        add_existing_file(files_, settings_.linker_script);
        add_existing_file(files_, settings_.library_dir + "/" + settings_.linker_script);
        for (const std::string& file : response_files_) add_existing_file(files_, file);
        return files_;
    }

    std::vector<FileIdentity> named;

  private:
    const LinkerCommand& command_;
    const ToolSettings& settings_;
    const std::vector<std::string>& response_files_;
    bool files_read_ = false;
    std::vector<FileIdentity> files_;
};

void refuse(const std::string& path, Inputs& inputs) {
    if (name_too_long(path)) fail_cannot_write(path);
    if (is_temporary(path))
        fail(status_usage,
             diagnostic("output file `" + path + "' would be removed as a temporary file\n"));
    const FileIdentity output = identify(path);
    const auto refuse_same = [&](const std::vector<FileIdentity>& files) {
        for (const FileIdentity& input : files)
            if (same_file(output, input))
                fail(status_usage, diagnostic("output file `" + path + "' is also an input\n"));
    };
    if (output.exists) refuse_same(inputs.files());
    refuse_same(inputs.named);
}

}  // namespace

void refuse_lost_outputs(const BuildOptions& options, const LinkerCommand& command,
                         const ToolSettings& settings,
                         const std::vector<std::string>& response_files) {
    Inputs inputs(command, settings, response_files);
    // A module the new one depends on is never the new one, whether it is there yet or not.
    for (const std::string& module : options.dependency_modules)
        inputs.named.push_back(identify(module));

    if (options.output_path) refuse(*options.output_path, inputs);
    if (options.output_path && options.debug_companion && !options.legacy_mode)
        refuse(debug_companion_path(*options.output_path), inputs);
    if (options.import_library_path) {
        // The module the library is made for, whether it exists already or is built now.
        if (options.module_path) inputs.named.push_back(identify(*options.module_path));
        if (options.output_path) inputs.named.push_back(identify(*options.output_path));
        refuse(*options.import_library_path, inputs);
    }
}

}  // namespace plk
