// The one way a run ends early: a message, then the end of the run with a status.
#pragma once

#include <string>

namespace plk {

// Exit statuses; the calling process sees their low eight bits (-1 is 255).
inline constexpr int status_ok = 0;
inline constexpr int status_no_library_dir = 1;
inline constexpr int status_usage = -1;    // help, usage, validation, a tool that cannot start
inline constexpr int status_file = -2;     // a file that cannot be read, written or understood
inline constexpr int status_symbols = -3;  // problems counted during the symbol walk
inline constexpr int status_fatal = -4;    // too many references, legacy symbol not found

// Thrown to end the run. `main` catches it, runs the cleanup and returns `status`; tests catch it
// to observe a failure without the test process ending. The message has already been printed.
struct RunExit {
    int status;
    std::string message;
};

// Writes `message` to standard error as it stands (callers include the program name, through
// `diagnostic`, and the newline), then ends the run with `status`.
[[noreturn]] void fail(int status, const std::string& message);

// Ends the run with `status` without printing anything (the tool or an earlier line has spoken).
[[noreturn]] void end_run(int status);

// Flushes standard output. When it cannot be written (a full disk, a pipe closed early, a device
// such as /dev/full): the run ends with status_file and a message that says so, so that a listing
// or verbose line that never arrived is not reported as success.
void flush_standard_output();

// Ends the run with status_file: a file the run writes cannot be opened (or made) for writing.
[[noreturn]] void fail_cannot_write(const std::string& path);

// Ends the run with status_file: a write (or its close) failed in a file the run had opened.
[[noreturn]] void fail_write(const std::string& path);

// Ends the run with status_file: a write failed in a file written over its old self, which is
// left empty (the message says its old contents are lost).
[[noreturn]] void fail_write_in_place(const std::string& path);

// The name every message of the run begins with, set once by the driver before the run's work
// (argv[0] as received, "derure" in legacy mode, "zev3era" for the resolver); "ruz3iva" until
// then.
void set_program_name(const std::string& name);
const std::string& program_name();

// "<program>: " + text: the common front of the tool's diagnostics. Names in the text come from
// files and command lines: its control bytes are shown by printable, all but a last line end.
std::string diagnostic(const std::string& text);

}  // namespace plk
