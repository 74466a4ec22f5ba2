#include "platform/host.h"

#include "platform/environment.h"
#include "platform/text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace quorvel::platform {

namespace {

// Any public address the box would reach through its default route: the
// datagram connect only picks the route, no packet is ever sent to it.
constexpr const char* PROBE_ADDRESS = "8.8.8.8";
constexpr unsigned short PROBE_PORT = 80;

#ifdef _WIN32

using socket_t = SOCKET;
constexpr socket_t NO_SOCKET = INVALID_SOCKET;
void close_socket(socket_t s) { ::closesocket(s); }

bool sockets_ready() {
    static const bool ready = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

class WindowsHost final : public Host {
public:
    bool is_windows() const override { return true; }

    bool is_admin() const override {
        // Looked up at run time: a shell32 without it counts as not elevated.
        HMODULE shell32 = ::LoadLibraryW(L"shell32.dll");
        if (!shell32) return false;
        using IsUserAnAdminFn = BOOL(WINAPI*)();
        auto fn = reinterpret_cast<IsUserAnAdminFn>(
            reinterpret_cast<void*>(::GetProcAddress(shell32, "IsUserAnAdmin")));
        bool admin = fn && fn() != 0;
        ::FreeLibrary(shell32);
        return admin;
    }

    void hide_console() const override {
        HWND window = ::GetConsoleWindow();
        if (window) ::ShowWindow(window, SW_HIDE);
    }

    CommandResult run(const std::vector<std::string>& args) const override { return run_process(args); }

    std::filesystem::path executable_path() const override {
        std::wstring buffer(MAX_PATH, L'\0');
        for (;;) {
            DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
            if (n == 0) throw std::filesystem::filesystem_error(
                "GetModuleFileNameW failed", std::error_code(static_cast<int>(::GetLastError()), system_error_category()));
            if (n < buffer.size()) {
                buffer.resize(n);
                return std::filesystem::path(buffer);
            }
            buffer.resize(buffer.size() * 2);
        }
    }

    std::filesystem::path temp_dir() const override {
        wchar_t buffer[MAX_PATH + 2];
        DWORD n = ::GetTempPathW(MAX_PATH + 2, buffer);
        if (n == 0 || n > MAX_PATH + 1) return std::filesystem::path(L"C:\\Windows\\Temp");
        std::filesystem::path p(std::wstring(buffer, n));
        // GetTempPathW ends with a separator; the folder is wanted without it.
        return p.has_filename() ? p : p.parent_path();
    }

    std::filesystem::path system_dir() const override {
        std::wstring buffer(MAX_PATH, L'\0');
        for (;;) {
            const UINT n = ::GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
            if (n == 0) {
                const DWORD code = ::GetLastError();
                throw CommandError("cannot find the Windows system folder: [WinError " + std::to_string(code) +
                                   "] " + system_error_category().message(static_cast<int>(code)));
            }
            // Too small a buffer: n is the size needed, the end's zero included.
            if (n < buffer.size()) {
                buffer.resize(n);
                return std::filesystem::path(buffer);
            }
            buffer.resize(n);
        }
    }

    long process_id() const override { return static_cast<long>(::GetCurrentProcessId()); }
};

using RealHost = WindowsHost;

HANDLE interrupt_event() {
    static HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return event;
}

BOOL WINAPI on_console_event(DWORD type) {
    // Ctrl+C only: Ctrl+Break and closing the console end the process as usual.
    if (type == CTRL_C_EVENT) {
        ::SetEvent(interrupt_event());
        return TRUE;
    }
    return FALSE;
}

#else

using socket_t = int;
constexpr socket_t NO_SOCKET = -1;
void close_socket(socket_t s) { ::close(s); }
bool sockets_ready() { return true; }

class PosixHost final : public Host {
public:
    bool is_windows() const override { return false; }
    bool is_admin() const override { return false; }
    void hide_console() const override {}
    CommandResult run(const std::vector<std::string>& args) const override { return run_process(args); }

    std::filesystem::path executable_path() const override {
        return std::filesystem::read_symlink("/proc/self/exe");
    }

    std::filesystem::path temp_dir() const override {
        for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
            const auto value = environment_variable(name);
            if (value && !value->empty()) return path_from_utf8(*value);
        }
        return "/tmp";
    }

    std::filesystem::path system_dir() const override {
        throw CommandError("there is no Windows system folder on this system");
    }

    long process_id() const override { return static_cast<long>(::getpid()); }
};

using RealHost = PosixHost;

sigset_t interrupt_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

#endif

const Host* current = nullptr;

struct SocketCloser {
    socket_t s;
    ~SocketCloser() {
        if (s != NO_SOCKET) close_socket(s);
    }
};

std::string ipv4_text(const in_addr& address) {
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &address, text, sizeof text)) return {};
    return text;
}

void add_outbound_address(std::set<std::string>& out) {
    SocketCloser sock{::socket(AF_INET, SOCK_DGRAM, 0)};
    if (sock.s == NO_SOCKET) return;
    sockaddr_in probe{};
    probe.sin_family = AF_INET;
    probe.sin_port = htons(PROBE_PORT);
    if (::inet_pton(AF_INET, PROBE_ADDRESS, &probe.sin_addr) != 1) return;
    if (::connect(sock.s, reinterpret_cast<const sockaddr*>(&probe), sizeof probe) != 0) return;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(sock.s, reinterpret_cast<sockaddr*>(&local), &length) != 0) return;
    if (auto text = ipv4_text(local.sin_addr); !text.empty()) out.insert(text);
}

#ifdef _WIN32

std::optional<std::string> system_host_name() {
    wchar_t name[256] = {};
    DWORD length = 256;
    if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &length)) return std::nullopt;
    return utf8_from_wide(std::wstring_view(name, length));
}

// The name is looked up in its wide form: a narrow lookup would ask for the
// ANSI code page's version of a name that is not ASCII.
void add_host_name_addresses(std::set<std::string>& out) {
    const auto name = system_host_name();
    if (!name) return;
    ADDRINFOW hints{};
    hints.ai_family = AF_INET;
    ADDRINFOW* found = nullptr;
    if (::GetAddrInfoW(wide_from_utf8(*name).c_str(), nullptr, &hints, &found) != 0) return;
    std::unique_ptr<ADDRINFOW, decltype(&::FreeAddrInfoW)> owner(found, &::FreeAddrInfoW);
    for (const ADDRINFOW* a = found; a; a = a->ai_next) {
        if (a->ai_family != AF_INET || !a->ai_addr) continue;
        auto text = ipv4_text(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr);
        if (!text.empty()) out.insert(text);
    }
}

#else

std::optional<std::string> system_host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
    return std::string(name);
}

void add_host_name_addresses(std::set<std::string>& out) {
    const auto name = system_host_name();
    if (!name) return;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name->c_str(), nullptr, &hints, &found) != 0) return;
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
    for (const addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_family != AF_INET || !a->ai_addr) continue;
        auto text = ipv4_text(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr);
        if (!text.empty()) out.insert(text);
    }
}

#endif

}  // namespace

std::set<std::string> Host::local_ipv4s() const { return probe_local_ipv4s(); }

const Host& real_host() {
    static const RealHost h;
    return h;
}

const Host& host() { return current ? *current : real_host(); }
void set_host(const Host* replacement) { current = replacement; }

std::string system_tool(const std::string& name) {
    return utf8_from_path(host().system_dir() / path_from_utf8(name + ".exe"));
}

std::string base_dir() { return utf8_from_path(host().executable_path().parent_path()); }

std::optional<std::string> host_name() {
    if (!sockets_ready()) return std::nullopt;
    return system_host_name();
}

bool is_compiled() { return true; }

std::set<std::string> probe_local_ipv4s() {
    std::set<std::string> out;
    if (!sockets_ready()) return out;
    // Each source fails on its own; a failure just adds nothing.
    add_outbound_address(out);
    add_host_name_addresses(out);
    out.erase("0.0.0.0");
    return out;
}

#ifdef _WIN32

void block_interrupts() {
    interrupt_event();
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

void wait_for_interrupt() { ::WaitForSingleObject(interrupt_event(), INFINITE); }

#else

void block_interrupts() {
    sigset_t set = interrupt_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A closed standard output or a peer gone mid-write is an error to handle,
    // not a reason for the service to die.
    ::signal(SIGPIPE, SIG_IGN);
}

void wait_for_interrupt() {
    sigset_t set = interrupt_signals();
    int signal = 0;
    while (::sigwait(&set, &signal) != 0) {
    }
}

#endif

#ifdef _WIN32

std::error_code own_listening_port(std::uintptr_t native_socket) {
    BOOL on = TRUE;
    if (::setsockopt(static_cast<SOCKET>(native_socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&on), sizeof on) == 0)
        return {};
    return {::WSAGetLastError(), system_error_category()};
}

#else

std::error_code own_listening_port(std::uintptr_t native_socket) {
    int on = 1;
    if (::setsockopt(static_cast<int>(native_socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0) return {};
    return {errno, std::generic_category()};
}

#endif

void limit_thread_heaps(int heaps) {
#ifdef __GLIBC__
    ::mallopt(M_ARENA_MAX, heaps);
#else
    (void)heaps;
#endif
}

void bound_heap_reuse(std::size_t mapped_from, std::size_t kept_free) {
#ifdef __GLIBC__
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(mapped_from));
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kept_free));
#else
    (void)mapped_from;
    (void)kept_free;
#endif
}

}  // namespace quorvel::platform
