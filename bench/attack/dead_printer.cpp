#include "bench/attack/dead_printer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <stdexcept>

namespace quorvel::attack {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr unsigned short PRINTER_PORT = 9100;

// 127.88.x.y from a start that differs per process: runs side by side each
// find one of their own.
std::string candidate(unsigned n) {
    return "127.88." + std::to_string((n >> 8) & 0xFF) + "." + std::to_string(1 + n % 254);
}

}  // namespace

DeadPrinter::DeadPrinter() {
    const unsigned start = static_cast<unsigned>(::getpid()) * 7919u;
    for (unsigned i = 0; i < 100; ++i) {
        if (!listen_on(candidate(start + i * 104729u))) continue;
        fill_queue();
        return;
    }
    throw std::runtime_error("no free loopback address for a dead printer");
}

bool DeadPrinter::listen_on(const std::string& address) {
    boost::system::error_code ec;
    const tcp::endpoint at(net::ip::make_address_v4(address), PRINTER_PORT);
    acceptor_.open(at.protocol());
    acceptor_.bind(at, ec);
    // Backlog 0: the queue is full after one connection.
    if (!ec) acceptor_.listen(0, ec);
    if (ec) {
        acceptor_.close();
        return false;
    }
    address_ = address;
    return true;
}

// Connects until one attempt hangs: the queue is full from then on.
void DeadPrinter::fill_queue() {
    for (int i = 0; i < 16; ++i) {
        auto& s = queued_.emplace_back(ioc_);
        s.open(tcp::v4());
        // The system's call: Asio's own connect waits for the outcome.
        const auto at = acceptor_.local_endpoint();
        ::fcntl(s.native_handle(), F_SETFL, O_NONBLOCK);
        if (::connect(s.native_handle(), at.data(), static_cast<socklen_t>(at.size())) == 0) continue;
        pollfd p{s.native_handle(), POLLOUT, 0};
        if (::poll(&p, 1, 300) == 0) return;
    }
    throw std::runtime_error("could not fill the queue of the dead printer at " + address_);
}

}  // namespace quorvel::attack
