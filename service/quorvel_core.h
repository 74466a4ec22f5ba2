// The executable's entry, the command line, the modes and the crash guard.
#pragma once

#include <string>
#include <vector>

namespace quorvel {

// The executable's entry point: loads the settings, then calls `entry`.
// Returns the process's exit status.
int run(int argc, char** argv);

// Hides the console of a --service run, then runs `main` under the crash
// guard. Returns normally after a handled crash; lets ExitRequest and
// KeyboardInterrupt through.
void entry(const std::vector<std::string>& args);

// The common start of every mode (installation directory, log, banner, exit
// hook), then the mode the flags select. Errors reach the crash guard.
void main(const std::vector<std::string>& args);

// Writes "QuorvelEPOSPrinter STOPPED" once, when `main` has registered the
// exit hook; later calls do nothing. Any thread may end the run with it.
void run_exit_hook();

// Ends the process with `status` after the exit hook's line, without running
// static destructors: worker threads (jobs a forced stop abandoned, idle pool
// threads, the interrupt watcher) may still run and must not see the
// libraries torn down under them; on Windows such a teardown could also hang
// the exit. Every orderly end of a run goes through here.
[[noreturn]] void end_process_now(int status);

}  // namespace quorvel
