#pragma once
// Trial starts of threads: how many more the system lets the process have.

namespace lsm::platform {

// How many of n more threads the system lets the process have now: threads
// started as OpenMP starts its own (with its stack size), all of them alive
// at once, each with its first allocation made and the spare address space
// still free; then ended. OpenMP ends the run with a message of its own
// when it cannot start a thread of a team, so a team asks it for no more
// than this. (Between the trial and the team another process of the user
// could take the last of a limit on processes; the window is a few
// microseconds.)
struct TrialStart {
  int started = 0;
  int error = 0;  // why the next one could not be started
};

TrialStart try_start(int n);

}  // namespace lsm::platform
