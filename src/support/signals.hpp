// Interrupted runs: SIGINT, SIGTERM and SIGHUP remove the partial module and the temporary files,
// then end the process by the same signal, so a build system never takes a half-written module
// for a finished one.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace plk {

// Installs the handlers; a signal that was ignored when the run started stays ignored (a
// background job keeps its protection from the terminal). SIGXFSZ is ignored, so that a write
// beyond the file-size limit fails as a full disk does. Call before any work.
void install_signal_cleanup();

// SIGINT, SIGTERM and SIGHUP: the signals whose arrival ends the run with its cleanup. Helper
// threads keep them blocked, so the handler always runs on the main thread.
const sigset_t& cleanup_signals();

// The signals whose handlers the run installed.
const sigset_t& caught_signals();

// The caught signals and SIGXFSZ when the run ignores it: tools start with their default.
const sigset_t& signals_defaulted_for_tools();

// Installing the handlers also makes the run the reaper of what its tools leave behind: a
// process whose parent ends becomes the run's child.

// The tool running now (0: none). A signal that ends the run is passed on to it, and the run
// waits for it to end before removing files, so no file appears after the cleanup.
void set_running_child(pid_t pid);

// The process group of the tool running now, or of what it left behind (0: none). A signal
// that ends the run is passed on to the whole group; once the tool has ended, what is left of
// the group is killed and collected before the cleanup.
void set_running_group(pid_t group);

}  // namespace plk
