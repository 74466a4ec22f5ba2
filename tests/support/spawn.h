// Starting the subprocesses of the tests (the executable, Chromium, tools)
// with a chosen environment, redirections and a clean signal state.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing {

// Changes to this process's environment; nullopt removes the variable.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// One descriptor of the child, set up in the order given.
struct Redirect {
    int fd;
    enum class Kind { read_file, write_file, copy_of } kind;
    std::string path;  // read_file, write_file (created or truncated)
    int from = -1;     // copy_of: a descriptor of ours

    static Redirect read_from(int fd, std::string path) { return {fd, Kind::read_file, std::move(path), -1}; }
    static Redirect write_to(int fd, std::string path) { return {fd, Kind::write_file, std::move(path), -1}; }
    static Redirect copy(int from, int fd) { return {fd, Kind::copy_of, {}, from}; }
};

struct SpawnOptions {
    EnvChanges env;
    std::vector<Redirect> redirects;
    std::filesystem::path cwd;        // the test's own when empty
    bool own_process_group = false;   // so that its helpers end with it
};

// Starts argv[0] (a path) with every signal at its default and none blocked,
// whatever the test blocked. Throws std::runtime_error when it cannot start.
pid_t spawn(const std::vector<std::string>& argv, const SpawnOptions& options);

// Waits for `pid`; its exit status, or 128 + the signal that ended it.
int wait_status(pid_t pid);

}  // namespace quorvel::testing
