// The platform layer: every fact about the host and every host action goes
// through here, so that the rest of the system holds no Windows code and the
// host steps can run against a simulated Windows in tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace quorvel::platform {

// What running an external command yields.
// A tool's exit status: 0 means success. Windows gives an unsigned 32-bit
// code (0x80070002 is 2147942402); POSIX a byte, or a signal's number negated.
using ExitStatus = std::int64_t;

struct CommandResult {
    ExitStatus status = 0;
    std::string out;   // captured standard output
    std::string err;   // captured standard error
};

// Raised when a command cannot be started at all.
class CommandError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The host the process runs on. The real one answers for this machine;
// tests install their own (a simulated Windows, a recording process runner).
class Host {
public:
    virtual ~Host() = default;

    virtual bool is_windows() const = 0;
    virtual bool is_admin() const = 0;
    virtual void hide_console() const = 0;
    // Runs a program from an argument list (args[0] is the program), without a
    // shell and without a time-out; waits for it and captures both outputs.
    virtual CommandResult run(const std::vector<std::string>& args) const = 0;
    virtual std::filesystem::path executable_path() const = 0;
    virtual std::filesystem::path temp_dir() const = 0;
    // Windows' own tools live here (GetSystemDirectoryW). Raises CommandError
    // when the folder cannot be had, and on hosts that have none.
    virtual std::filesystem::path system_dir() const = 0;
    virtual long process_id() const = 0;
    // This host's IPv4 addresses; the real probe unless a test double answers.
    virtual std::set<std::string> local_ipv4s() const;
};

// The host in use: the real one unless a test installed another.
const Host& host();
// Installs `replacement` as the host; nullptr restores the real one.
void set_host(const Host* replacement);

// The real host of this build.
const Host& real_host();

// Host facts, each asked afresh at every call.
inline bool is_windows() { return host().is_windows(); }
inline bool is_admin() { return host().is_admin(); }
inline void hide_console() { host().hide_console(); }
inline CommandResult run(const std::vector<std::string>& args) { return host().run(args); }
inline std::filesystem::path temp_dir() { return host().temp_dir(); }

// The full path (UTF-8) of one of Windows' own tools, `name` without ".exe".
// Started by name, a tool would be looked for in the executable's folder and
// the current directory first, where anyone could have put one of that name
// (and the install runs elevated).
std::string system_tool(const std::string& name);

// The installation directory: the folder of the running executable, as UTF-8.
std::string base_dir();
// This host's name as the system reports it (UTF-8), or nothing when it
// cannot be had.
std::optional<std::string> host_name();
// True when running as the built executable (always, for the shipped program).
bool is_compiled();
// This host's IPv4 addresses, "0.0.0.0" excluded; may be empty.
inline std::set<std::string> local_ipv4s() { return host().local_ipv4s(); }
// What the real host answers for `local_ipv4s`: the outbound address towards
// a public probe address plus the addresses the host name resolves to.
std::set<std::string> probe_local_ipv4s();

// Console interrupts (Ctrl+C; SIGTERM likewise on POSIX). `block_interrupts`
// is called once on the main thread before any other thread starts, so that
// no thread is ever interrupted; `wait_for_interrupt` then blocks its calling
// thread until the next interrupt arrives.
void block_interrupts();
void wait_for_interrupt();

// Makes a listening socket (its native handle) the port's only owner. On
// POSIX: SO_REUSEADDR, so a restart is not refused while old connections
// linger; a second listener is still refused. On Windows SO_REUSEADDR would
// let a second copy take over a port in use, so SO_EXCLUSIVEADDRUSE instead.
// Returns the error when the option cannot be set.
std::error_code own_listening_port(std::uintptr_t native_socket);

// Caps the number of heaps the C library keeps for threads. glibc gives each
// new thread a heap of its own, up to eight per processor, and each keeps
// what its jobs once held; elsewhere this does nothing.
void limit_thread_heaps(int heaps);

// Blocks of `mapped_from` bytes or more come from the system for each use and
// go back to it when freed; each heap keeps at most `kept_free` bytes of free
// memory for reuse. glibc otherwise raises the first bound to the largest
// block freed so far, so that what a burst of large blocks left behind stays
// resident; elsewhere this does nothing.
void bound_heap_reuse(std::size_t mapped_from, std::size_t kept_free);

// Runs a program on this machine (the real host's process runner).
CommandResult run_process(const std::vector<std::string>& args);

}  // namespace quorvel::platform
