// Opt-in timing of the build's steps: with PLK_TIMES=1 in the environment, each step's wall time
// (since the step before it, or since the process started) goes to standard error as
// "<program>: time <step> <milliseconds> ms". Nothing is measured or printed otherwise.
#pragma once

namespace plk {

// The end of step `step` (a static text).
void stage_done(const char* step);

}  // namespace plk
