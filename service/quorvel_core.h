// The executable's entry, the command line, the modes and the crash guard.
#pragma once

namespace quorvel {

// The executable's entry point: loads the settings, then calls `entry`.
// Returns the process's exit status.
int run(int argc, char** argv);

}  // namespace quorvel
