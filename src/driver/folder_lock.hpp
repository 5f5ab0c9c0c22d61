// One run at a time in a folder: the temporary files have fixed names in the current folder.
#pragma once

namespace plk {

// Takes an exclusive lock on the current folder itself (no lock file appears), waiting while
// another run holds it; the lock is held until the process ends, after its cleanup. The wait
// ends like any other step when SIGINT, SIGTERM or SIGHUP arrives. A folder that cannot be
// opened or a file system that cannot lock leaves the run unlocked, as it would be without
// this step.
void lock_current_folder();

}  // namespace plk
