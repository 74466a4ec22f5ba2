// The service running as its own process from a temporary installation
// folder, with its outputs captured in files. By default it is started with
// port 0 and the port the system bound is read from its "Serving on" line, so
// no other test can take the port between a probe and the bind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/install_dir.h"

namespace quorvel::testing {

class ServerProcess {
public:
    using Env = std::map<std::string, std::optional<std::string>>;

    // Starts the executable of `dir` with QUORVEL_PORT set to `port` (0: the
    // system picks one) and `env`; returns once it serves, or once it has ended.
    // `launcher`: a program and its options that start it in turn (prlimit),
    // replacing themselves with it.
    explicit ServerProcess(const InstallDir& dir, Env env = {}, int port = 0,
                           std::vector<std::string> launcher = {});
    ~ServerProcess();  // kills the process if it still runs
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // The port it serves on; the configured one until it serves.
    int port() const { return port_; }
    // QUORVEL_PORT as given, which the listening line and the banner show.
    int configured_port() const { return configured_port_; }
    bool serving() const { return serving_; }
    bool tls() const { return tls_; }

    std::string out() const;  // standard output so far
    std::string err() const;  // standard error so far (the log lines)
    // Waits until standard error holds `text` `count` times; false when the
    // process ended first or the guard time passed.
    bool wait_for_log(const std::string& text, int count = 1,
                      std::chrono::seconds limit = std::chrono::seconds(30)) const;
    // The same for standard output, which the service writes from a thread
    // of its own and so may trail the log.
    bool wait_for_out(const std::string& text, int count = 1,
                      std::chrono::seconds limit = std::chrono::seconds(30)) const;

    void signal(int sig);
    // Waits for the end; status, outputs.
    RunResult wait();

private:
    bool wait_for(std::string (ServerProcess::*output)() const, const std::string& text, int count,
                  std::chrono::seconds limit) const;

    std::string out_path_, err_path_;
    pid_t pid_ = -1;
    int port_ = 0;
    int configured_port_ = 0;
    bool serving_ = false;
    bool tls_ = false;
    std::optional<RunResult> result_;
};

// Occurrences of `text` in `haystack`.
int count_of(const std::string& haystack, const std::string& text);

// The log lines in standard error without their time stamps: "[INFO] message".
std::vector<std::string> log_messages(const std::string& err);

}  // namespace quorvel::testing
