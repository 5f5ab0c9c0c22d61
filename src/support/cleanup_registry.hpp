// The cleanup registry: the fixed temporary names, and what the end of the run (or a signal)
// removes of what the run has made.
#pragma once

#include <cstddef>
#include <string>

namespace plk {

inline constexpr const char* tmp_object_name = "plk_tmp.o";
inline constexpr const char* tmp_assembly_name = "plk_tmp.s";
inline constexpr const char* tmp_c_source_name = "plk_tmp.c";
inline constexpr const char* tmp_init_object_name = "plk_tmpi.o";
inline constexpr const char* tmp_fini_object_name = "plk_tmpf.o";
// A tool's words that exceed the system's argument limit reach it through this file (@file).
inline constexpr const char* tmp_tool_words_name = "plk_tmp.rsp";

// Every fixed temporary name, for the checks that keep results off them.
inline constexpr const char* temporary_names[] = {tmp_object_name,      tmp_assembly_name,
                                                  tmp_c_source_name,    tmp_init_object_name,
                                                  tmp_fini_object_name, tmp_tool_words_name};

// Before the run writes one of these names, or hands it to a tool to write, whatever stands
// there is removed: nothing is written through a planted link or into another name of a
// planted file, and no FIFO holds a writer. A folder stays (its writer then fails to open it).
void clear_temporary_name(const char* name);

// Creates `name` anew for writing (cleared first, then O_CREAT | O_EXCL | O_NOFOLLOW): a file
// descriptor, or -1 with errno set.
int create_temporary(const char* name);

// Writes all `size` bytes at `data` to `fd`, going on after an interrupted write; false when a
// write fails.
bool write_fully(int fd, const void* data, size_t size);

// From now on the end of the run removes plk_tmp.o and plk_tmp.s. Arming twice is harmless.
void arm_cleanup();
bool cleanup_armed();

// Removes plk_tmp.o and plk_tmp.s when the cleanup is armed; missing files are passed over.
void remove_temp_files();

// The results a run writes at once, each registered on its own: the module and its debug
// companion.
enum class PartialOutput { module, companion };
inline constexpr size_t partial_output_kinds = 2;

// The module being written: removed (when it is a regular file) if the run ends before
// `release_partial_output`, and with it the name `replaced` (a module it was to replace).
void register_partial_output(const std::string& path, bool regular_file,
                             const std::string& replaced = std::string(),
                             PartialOutput kind = PartialOutput::module);
// A module written in place, open at `fd`: cut to 0 bytes (it cannot be removed) if the run ends
// before `release_partial_output`, so no module that is part old and part new remains.
void register_partial_in_place(int fd, PartialOutput kind = PartialOutput::module);
void release_partial_output(PartialOutput kind = PartialOutput::module);
// Every kind registered.
void remove_partial_output();

// A folder of the run's own beside a result (a library the archiver rewrites there): it and
// every file in it are removed if the run ends before `release_staging_folder`.
void register_staging_folder(const std::string& path);
void release_staging_folder();
// Removes the folder's files and the folder; async-signal-safe.
void remove_folder_and_files(const char* path);

// What `main` runs on every end of the run: the partial module, the staging folder, then the
// temporary files.
void run_exit_cleanup();

// plk_tmpi.o, plk_tmpf.o, plk_tmp.c and plk_tmp.rsp are removed by the step that made them;
// between `note_own_temporary` and `forget_own_temporary` an interrupted run removes them too,
// and so plk_tmp.o from the start of the first link until the cleanup is armed. `name` must be
// one of these five constants.
void note_own_temporary(const char* name);
void forget_own_temporary(const char* name);

// What an interrupted run removes: the partial module (a regular file only; one written in place
// is cut to 0 bytes), the staging folder, plk_tmp.o and plk_tmp.s when the cleanup is armed, and
// the noted temporaries. Async-signal-safe.
void remove_files_after_signal();

// Tests only: back to the state of a new run.
void reset_cleanup_state();

}  // namespace plk
