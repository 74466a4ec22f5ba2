#include "epos/printer_link.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "service/errors.h"
#include "service/log.h"

namespace quorvel::epos {

namespace {

using Clock = std::chrono::steady_clock;

class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() { ::close(fd_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

struct AddrInfoFree {
    void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

[[noreturn]] void throw_network(int err) {
    char buf[256];
    throw NetworkError(strerror_r(err, buf, sizeof buf));
}

[[noreturn]] void throw_timeout() { throw TimeoutError("timed out"); }

// Waits until `fd` is ready for writing; false when the deadline passed first.
bool wait_writable(int fd, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) throw_network(errno);
    }
}

sockaddr_in resolve(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc == EAI_SYSTEM) throw_network(errno);
    if (rc != 0) throw NetworkError(gai_strerror(rc));
    const std::unique_ptr<addrinfo, AddrInfoFree> owner(found);
    sockaddr_in addr{};
    std::memcpy(&addr, found->ai_addr, sizeof addr);
    addr.sin_port = htons(printer_port);
    return addr;
}

void connect_with_timeout(int fd, const sockaddr_in& addr) {
    const auto deadline = Clock::now() + SOCKET_TIMEOUT;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return;
    if (errno != EINPROGRESS && errno != EINTR) throw_network(errno);
    if (!wait_writable(fd, deadline)) throw_timeout();
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) throw_network(errno);
    if (err != 0) throw_network(err);
}

// The whole buffer within one time-out, however many sends it takes.
void send_all(int fd, std::string_view data) {
    const auto deadline = Clock::now() + SOCKET_TIMEOUT;
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_writable(fd, deadline)) throw_timeout();
        } else if (n < 0 && errno != EINTR) {
            throw_network(errno);
        }
    }
}

}  // namespace

void send_to_printer_raw(const std::string& printer_ip, std::string_view data) {
    const sockaddr_in addr = resolve(printer_ip);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw_network(errno);
    const Socket socket(fd);
    connect_with_timeout(socket.fd(), addr);
    send_all(socket.fd(), data);
}

void deliver_job(const std::string& printer_ip, std::string_view esc_out) {
    try {
        send_to_printer_raw(printer_ip, esc_out);
    } catch (const TimeoutError&) {
        printer_logger()->error("PRINTER ERROR: timed out after {}s connecting to {}:{} - printer off, "
                                "wrong IP, or firewalled.",
                                SOCKET_TIMEOUT.count(), printer_ip, printer_port);
        throw;
    } catch (const NetworkError& e) {
        printer_logger()->error("PRINTER ERROR: cannot reach {}:{} - {}.", printer_ip, printer_port,
                                e.what());
        throw;
    }
    printer_logger()->info("PRINTER OK: sent {} bytes to {}:{}", esc_out.size(), printer_ip, printer_port);
}

std::string_view test_receipt() {
    static constexpr std::string_view receipt{
        "\x1b\x40"
        "Quorvel EPOS\n"
        "TEST PRINT OK\n"
        "\n\n\n\n\n\n"
        "\x1d\x56\x00",
        38};
    return receipt;
}

}  // namespace quorvel::epos
