#include "support/fake_printer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

namespace quorvel::testing {

namespace {

constexpr int PRINTER_PORT = 9100;

sockaddr_in make_addr(const std::string& address) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(PRINTER_PORT);
    if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + address);
    return addr;
}

int bound_socket(const std::string& address, int rcvbuf = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set before listening, so accepted connections advertise a small window.
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    const sockaddr_in addr = make_addr(address);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = errno;
        ::close(fd);
        throw std::runtime_error("bind " + address + ":9100: " + std::strerror(err));
    }
    return fd;
}

// Walks 127.128.0.1 .. 127.255.255.254 from a start that differs per process.
std::string candidate_address() {
    static std::atomic<unsigned> counter{0};
    const unsigned n = static_cast<unsigned>(::getpid()) * 7919u + counter.fetch_add(1) * 104729u;
    const unsigned x = 128 + (n >> 16) % 128, y = (n >> 8) & 0xFF, z = 1 + n % 254;
    return "127." + std::to_string(x) + "." + std::to_string(y) + "." + std::to_string(z);
}

}  // namespace

std::string free_loopback_address() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string address = candidate_address();
        try {
            ::close(bound_socket(address));
            return address;
        } catch (const std::runtime_error&) {
        }
    }
    throw std::runtime_error("no free loopback address for a fake printer");
}

FakePrinter::FakePrinter(Mode mode) {
    for (int attempt = 0;; ++attempt) {
        address_ = candidate_address();
        try {
            start(mode);
            return;
        } catch (const std::runtime_error&) {
            if (attempt == 100) throw;
        }
    }
}

FakePrinter::FakePrinter(const std::string& address, Mode mode) : address_(address) { start(mode); }

void FakePrinter::start(Mode mode) {
    mode_ = mode;
    listen_fd_ = bound_socket(address_, mode == Mode::stops_reading || mode == Mode::resets_midway ? 2048 : 0);
    if (::listen(listen_fd_, mode == Mode::drops_packets ? 0 : 64) != 0) {
        const int err = errno;
        ::close(listen_fd_);
        listen_fd_ = -1;
        throw std::runtime_error(std::string("listen: ") + std::strerror(err));
    }
    if (mode == Mode::drops_packets) {
        fill_backlog();
        return;
    }
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    thread_ = std::thread([this] { serve(); });
}

// The kernel drops a SYN while the accept queue is full: connect dummies
// until one hangs, and every later connection attempt hangs the same way.
void FakePrinter::fill_backlog() {
    const sockaddr_in addr = make_addr(address_);
    for (int i = 0; i < 16; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        dummies_.push_back(fd);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) continue;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 300) == 0) return;  // this one hangs: the queue is full
    }
    throw std::runtime_error("could not fill the backlog of " + address_);
}

FakePrinter::~FakePrinter() {
    if (thread_.joinable()) {
        const char stop = 'x';
        [[maybe_unused]] const auto n = ::write(wake_[1], &stop, 1);
        thread_.join();
    }
    for (int fd : dummies_) ::close(fd);
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

void FakePrinter::serve() {
    std::map<int, std::string> open;  // connection -> bytes so far
    for (;;) {
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        if (mode_ != Mode::stops_reading)
            for (const auto& [fd, bytes] : open) fds.push_back({fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) break;
        if (fds[1].revents & POLLIN) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                open.emplace(fd, std::string{});
                const std::lock_guard lock(mutex_);
                ++connections_;
            }
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            char buf[65536];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                std::string& bytes = open[fds[i].fd];
                bytes.append(buf, static_cast<std::size_t>(n));
                if (mode_ == Mode::resets_midway && bytes.size() >= RESET_AFTER) {
                    const std::lock_guard lock(mutex_);
                    if (resets_ == 0) {
                        // A zero linger time makes close send RST, as a printer rebooting mid-job does.
                        const linger reset{1, 0};
                        ::setsockopt(fds[i].fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                        ::close(fds[i].fd);
                        open.erase(fds[i].fd);
                        ++resets_;
                    }
                }
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            {
                const std::lock_guard lock(mutex_);
                jobs_.push_back(std::move(open[fds[i].fd]));
            }
            done_.notify_all();
            ::close(fds[i].fd);
            open.erase(fds[i].fd);
        }
    }
    for (const auto& [fd, bytes] : open) ::close(fd);
}

std::optional<std::string> FakePrinter::wait_for_job(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!done_.wait_for(lock, timeout, [this] { return !jobs_.empty(); })) return std::nullopt;
    std::string job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
}

std::size_t FakePrinter::resets() const {
    const std::lock_guard lock(mutex_);
    return resets_;
}

std::size_t FakePrinter::connections() const {
    const std::lock_guard lock(mutex_);
    return connections_;
}

}  // namespace quorvel::testing
