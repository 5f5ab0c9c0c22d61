// Running the built tool and other programs from tests, in a temporary folder of their own.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace plk::test {

// A new empty folder under $TMPDIR (or /tmp), removed with its contents at destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    bool exists(const std::string& name) const;
    // Names of the entries in the folder, sorted.
    std::vector<std::string> entries() const;

  private:
    std::string path_;
};

// Called with a TempDir's path just before the folder is removed (nothing by default), so that a
// test program can look at everything its tests left there. It must not throw.
void set_temp_dir_inspector(void (*inspect)(const std::string& path));

struct RunResult {
    int status = -1;  // exit status 0..255, or 128 + signal
    bool signaled = false;
    std::string out;    // standard output
    std::string err;    // standard error
    long peak_kib = 0;  // the largest resident set of the program or a child it waited for
};

struct RunOptions {
    std::string cwd;                                        // empty: the test's own folder
    std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt)
    bool clear_env = false;                                 // start from an empty environment
    std::string input;                                      // standard input
};

// Runs argv[0] found on PATH (of the child's environment) with argv, waits, collects output.
RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options = {});

// Whether a test may put a limit on its programs' address space (`ulimit -v`): the address
// sanitizer reserves terabytes of it, so none can be put on a sanitized build.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool address_space_can_be_limited = false;
#else
inline constexpr bool address_space_can_be_limited = true;
#endif

// The built tool ($PLK_BINARY) with these arguments.
RunResult run_tool_binary(const std::vector<std::string>& args, const RunOptions& options = {});

// Paths the build passes to the tests through the environment.
std::string tool_binary();      // PLK_BINARY
std::string resolver_binary();  // PLK_RESOLVER: the built zev3era
std::string dump_binary();      // PLK_DUMP: the built plkdump
std::string source_dir();       // PLK_SOURCE_DIR
std::string test_data_dir();    // PLK_TEST_DATA (the tests/ folder)

// Writes an executable shell script (stand-in tool) to `path`.
void write_script(const std::string& path, const std::string& body);

// True when a program of that name is on PATH.
bool on_path(const std::string& program);

}  // namespace plk::test
