#include "epos/printer_link.h"

#include <utility>  // before asio: Boost 1.74's coroutine support needs it under C++20

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "base/errors.h"
#include "base/log.h"
#include "base/log_text.h"

namespace quorvel::epos {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Runs the one pending operation of `io` for at most SOCKET_TIMEOUT. On a
// time-out the socket is closed, which ends the operation, and the time-out
// is raised; otherwise the operation's own error, if any.
void run_with_timeout(asio::io_context& io, tcp::socket& socket, const boost::system::error_code& result) {
    io.restart();
    io.run_for(SOCKET_TIMEOUT);
    if (!io.stopped()) {
        boost::system::error_code ignored;
        socket.close(ignored);
        io.run();
        throw TimeoutError("timed out");
    }
    if (result) throw NetworkError(result.message());
}

}  // namespace

// A private event loop keeps the time-outs exact without a background
// thread; the call still blocks its (worker) thread as a whole. The loop is
// the thread's own and kept between calls (making one costs several system
// calls per job); each call leaves it with nothing pending.
void send_to_printer_raw(const std::string& printer_ip, std::string_view data) {
    thread_local asio::io_context io(1);
    boost::system::error_code result;
    tcp::resolver resolver(io);
    const auto endpoints = resolver.resolve(tcp::v4(), printer_ip, std::to_string(printer_port), result);
    if (result) throw NetworkError(result.message());

    tcp::socket socket(io);
    asio::async_connect(socket, endpoints,
                        [&](const boost::system::error_code& ec, const tcp::endpoint&) { result = ec; });
    run_with_timeout(io, socket, result);
    asio::async_write(socket, asio::buffer(data.data(), data.size()),
                      [&](const boost::system::error_code& ec, std::size_t) { result = ec; });
    run_with_timeout(io, socket, result);
}

void deliver_job(const std::string& printer_ip, std::string_view esc_out) {
    try {
        send_to_printer_raw(printer_ip, esc_out);
    } catch (const TimeoutError&) {
        printer_logger()->error("PRINTER ERROR: timed out after {}s connecting to {}:{} - printer off, "
                                "wrong IP, or firewalled.",
                                SOCKET_TIMEOUT.count(), log_value(printer_ip), printer_port);
        throw;
    } catch (const NetworkError& e) {
        printer_logger()->error("PRINTER ERROR: cannot reach {}:{} - {}.", log_value(printer_ip),
                                printer_port, log_text(e.what()));
        throw;
    }
    printer_logger()->info("PRINTER OK: sent {} bytes to {}:{}", esc_out.size(), log_value(printer_ip),
                           printer_port);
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
