// A simulated Windows box for the host steps: Task Scheduler, firewall and
// process table kept in memory behind a process runner that records every
// argument list. The capture of log lines is in log_capture.h.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/host.h"
#include "support/log_capture.h"

namespace quorvel::testing {

using Args = std::vector<std::string>;

// A scripted answer that takes the place of the simulation once.
struct Scripted {
    platform::ExitStatus status = 0;
    std::string out;
    std::string err;
    bool cannot_start = false;  // the runner throws CommandError, as for a missing tool
};

// Installs itself as the host while it lives. The tools it knows (certutil,
// schtasks, netsh, tasklist, taskkill) act on the state below as Windows
// would, when started by their full path in the system folder; any other
// program, a tool named without that folder included, cannot be started.
class FakeWindows final : public platform::Host {
public:
    FakeWindows();
    ~FakeWindows() override;
    FakeWindows(const FakeWindows&) = delete;
    FakeWindows& operator=(const FakeWindows&) = delete;

    bool windows = true;
    bool admin = true;
    long pid = 4242;
    // Names that are not ASCII, as a shop's box has them: the executable in
    // <folder>/Program Files/Caisse Zoé Ω, the temporary directory
    // <folder>/Users/Zoé/AppData/Local/Temp.
    std::filesystem::path exe;
    std::filesystem::path temp;
    // Where Windows keeps its own tools; empty: the folder cannot be had.
    std::filesystem::path system = "C:/Windows/System32";

    // The full path a tool is started by: `name` in the system folder, with ".exe".
    std::string tool(const std::string& name) const { return (system / (name + ".exe")).string(); }

    // The installation directory (the executable's folder as first set).
    std::filesystem::path base() const { return base_; }

    // The box: registered tasks (name -> definition file bytes as schtasks
    // read them), firewall rules (the "add rule" arguments), running processes.
    mutable std::map<std::string, std::string> tasks;
    mutable std::vector<Args> rules;
    mutable std::vector<std::pair<std::string, long>> processes;
    // The trusted root store: the bytes of each certificate file certutil added.
    mutable std::vector<std::string> root_store;

    // Every argument list run, in order.
    mutable std::vector<Args> calls;

    // The next run whose arguments begin with `prefix` gets `answer` instead
    // of the simulation; each scripted answer serves once, in the order given.
    void script(Args prefix, Scripted answer);
    // The argument lists run whose program is the tool `program` (see tool()).
    std::vector<Args> calls_of(const std::string& program) const;
    // The temporary directory's entries, by name.
    std::vector<std::string> temp_files() const;
    // Sets an environment variable (nullptr: removes it) until the box goes.
    void set_env(const std::string& name, const char* value);

    bool is_windows() const override { return windows; }
    bool is_admin() const override { return admin; }
    void hide_console() const override {}
    platform::CommandResult run(const Args& args) const override;
    std::filesystem::path executable_path() const override { return exe; }
    std::filesystem::path temp_dir() const override { return temp; }
    std::filesystem::path system_dir() const override {
        if (system.empty()) throw platform::CommandError("cannot find the Windows system folder: [WinError 5] Access is denied");
        return system;
    }
    long process_id() const override { return pid; }
    std::set<std::string> local_ipv4s() const override { return {}; }

private:
    platform::CommandResult simulate(const Args& args) const;

    std::filesystem::path folder_;
    std::filesystem::path base_;
    std::map<std::string, std::optional<std::string>> saved_env_;
    mutable std::vector<std::pair<Args, Scripted>> scripted_;
};

}  // namespace quorvel::testing
