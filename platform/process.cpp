// Runs an external tool from an argument list, without a shell and without a
// time-out, and captures its exit status and both outputs.
#include "platform/process.h"

#include "platform/host.h"
#include "platform/text.h"

#include <memory>

#ifdef _WIN32
#include <windows.h>

#include <thread>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

extern char** environ;
#endif

namespace quorvel::platform {

std::string windows_command_line(const std::vector<std::string>& args) {
    std::string line;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (i > 0) line += ' ';
        const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
        if (quote) line += '"';
        // Backslashes are literal unless a double quote follows them, so they
        // are counted and only doubled where the C runtime would read them as escapes.
        std::size_t backslashes = 0;
        for (char c : arg) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            if (c == '"') {
                line.append(backslashes * 2 + 1, '\\');
            } else {
                line.append(backslashes, '\\');
            }
            line += c;
            backslashes = 0;
        }
        line.append(quote ? backslashes * 2 : backslashes, '\\');
        if (quote) line += '"';
    }
    return line;
}

#ifdef _WIN32

namespace {

struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// The console tools write in the OEM code page; the log wants UTF-8.
std::string utf8_from_oem(const std::string& bytes) {
    if (bytes.empty()) return {};
    const int length = static_cast<int>(bytes.size());
    const int size = MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), length, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), length, wide.data(), size);
    return utf8_from_wide(wide);
}

std::string windows_error_text(DWORD code) {
    return "[WinError " + std::to_string(code) + "] " + system_error_category().message(static_cast<int>(code));
}

void read_all(HANDLE pipe, std::string& sink) {
    char buffer[8192];
    DWORD got = 0;
    // ReadFile fails with ERROR_BROKEN_PIPE once the tool has closed its end.
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) sink.append(buffer, got);
}

UniqueHandle make_pipe(UniqueHandle& write_end, const std::string& program) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!CreatePipe(&read, &write, &inheritable, 0))
        throw CommandError("cannot run " + program + ": " + windows_error_text(GetLastError()));
    UniqueHandle read_end(read);
    write_end.reset(write);
    // Only the tool's end is inherited; ours must not keep the pipe open in the child.
    SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    return read_end;
}

}  // namespace

CommandResult run_process(const std::vector<std::string>& args) {
    if (args.empty()) throw CommandError("no program to run");
    const std::string& program = args.front();

    UniqueHandle out_write, err_write;
    UniqueHandle out_read = make_pipe(out_write, program);
    UniqueHandle err_read = make_pipe(err_write, program);
    // The tools never get the console's input: one that asks a question reads
    // end-of-file instead of waiting for ever.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    UniqueHandle null_input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        &inheritable, OPEN_EXISTING, 0, nullptr));

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_input.get();
    startup.hStdOutput = out_write.get();
    startup.hStdError = err_write.get();

    std::wstring command_line = wide_from_utf8(windows_command_line(args));
    PROCESS_INFORMATION info{};
    const BOOL started = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info);
    const DWORD start_error = GetLastError();
    // Our copies of the tool's ends must close, or the reads below never see the end.
    out_write.reset();
    err_write.reset();
    null_input.reset();
    if (!started) throw CommandError("cannot run " + program + ": " + windows_error_text(start_error));
    UniqueHandle process(info.hProcess);
    UniqueHandle thread(info.hThread);

    // Both pipes are drained at once, so a tool filling one cannot stall on it.
    std::string out, err;
    std::thread err_reader([&] { read_all(err_read.get(), err); });
    read_all(out_read.get(), out);
    err_reader.join();

    WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    // Kept unsigned: an HRESULT such as 0x80070002 is 2147942402, as Windows shows it.
    return {static_cast<ExitStatus>(code), utf8_from_oem(out), utf8_from_oem(err)};
}

#else

namespace {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

std::string os_error_text(int code) { return std::system_category().message(code); }

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Pipe make_pipe(const std::string& program) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw CommandError("cannot run " + program + ": " + os_error_text(errno));
    Pipe p;
    p.read = UniqueFd(fds[0]);
    p.write = UniqueFd(fds[1]);
    return p;
}

class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// The service blocks SIGINT and SIGTERM in every thread, takes them on a
// watcher thread and ignores SIGPIPE; a tool starts with all three unblocked
// and at their defaults.
class SpawnAttributes {
public:
    SpawnAttributes() {
        posix_spawnattr_init(&attr_);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigmask(&attr_, &none);
        posix_spawnattr_setsigdefault(&attr_, &defaults);
        posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
    const posix_spawnattr_t* get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

// Reads both pipes until both are closed, so a tool filling one cannot stall on it.
// Returns the error number of a failed poll or read, or 0.
int drain(int out_fd, int err_fd, std::string& out, std::string& err) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open_count = 2;
    char buffer[8192];
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0) {
                fds[i].fd = -1;
                --open_count;
            } else if (errno != EINTR && errno != EAGAIN) {
                return errno;
            }
        }
    }
    return 0;
}

}  // namespace

CommandResult run_process(const std::vector<std::string>& args) {
    if (args.empty()) throw CommandError("no program to run");
    const std::string& program = args.front();

    Pipe out = make_pipe(program);
    Pipe err = make_pipe(program);
    SpawnActions actions;
    // The tools never get our input: one that asks a question reads
    // end-of-file instead of waiting for ever.
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), 1);
    posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), 2);

    std::vector<std::string> argv_text(args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    const SpawnAttributes attributes;
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], actions.get(), attributes.get(), argv.data(), environ);
    // Our copies of the tool's ends must close, or the reads below never see the end.
    out.write.reset();
    err.write.reset();
    if (rc != 0) throw CommandError("cannot run " + program + ": " + os_error_text(rc));

    CommandResult result;
    const int read_error = drain(out.read.get(), err.read.get(), result.out, result.err);
    out.read.reset();
    err.read.reset();
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (read_error != 0)
        throw CommandError("cannot read the output of " + program + ": " + os_error_text(read_error));
    // A tool ended by a signal reports the signal's number, negated.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
    return result;
}

#endif

}  // namespace quorvel::platform
