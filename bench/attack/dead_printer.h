// A printer address that drops connection attempts, as a printer that is
// switched off behind a firewall does: a listener on port 9100 that never
// accepts, its queue filled with connections of our own, so that the kernel
// drops every later SYN and the sender waits out its own time-out.
#pragma once

#include <utility>  // before Asio: Boost 1.74's coroutine support needs it under C++20

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace quorvel::attack {

class DeadPrinter {
public:
    // On a free loopback address of its own, 127.88.x.y.
    DeadPrinter();
    const std::string& address() const { return address_; }

private:
    bool listen_on(const std::string& address);
    void fill_queue();

    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::acceptor acceptor_{ioc_};
    std::vector<boost::asio::ip::tcp::socket> queued_;
    std::string address_;
};

}  // namespace quorvel::attack
