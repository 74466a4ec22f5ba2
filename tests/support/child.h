// A child process with its standard streams in the test's hands: input fed
// or held open, output read while it runs, signals sent to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/install_dir.h"

namespace quorvel::testing {

struct ChildOptions {
    // Extra environment settings; nullopt removes the variable.
    std::map<std::string, std::optional<std::string>> env;
    // Standard output goes to this file instead of a pipe (e.g. /dev/full).
    std::optional<std::filesystem::path> stdout_file;
    // Working directory of the child; the test's own when empty.
    std::filesystem::path cwd;
};

class Child {
public:
    // Starts argv[0] (a path) with a pipe on standard input that stays open
    // until close_stdin or finish.
    Child(const std::vector<std::string>& argv, const ChildOptions& options = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void write_stdin(const std::string& text);
    void close_stdin();
    // Reads standard output until it holds `text`; false when the child
    // closed it first or `limit` passed (a guard against hangs only).
    bool wait_for_stdout(const std::string& text,
                         std::chrono::seconds limit = std::chrono::seconds(60));
    void signal(int sig);
    // Closes standard input, reads both outputs to their end, waits.
    // With `close_input` false, standard input stays open until the child has
    // ended on its own (a child waiting for input then waits for a signal).
    RunResult finish(bool close_input = true);

private:
    void read_some(int timeout_ms);

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    RunResult result_;
};

// Runs `argv` to its end with standard input closed.
RunResult run_command(const std::vector<std::string>& argv, const ChildOptions& options = {});

}  // namespace quorvel::testing
