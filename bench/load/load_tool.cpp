// Helpers of the load run (run.sh), kept apart from the service:
//
//   quorvel_load bodies DIR     writes text.xml, raster.xml and logo.xml, the
//                               three receipts the shops send, into DIR
//   quorvel_load printer ADDR   a printer on ADDR:9100 that takes every job
//                               and throws it away; prints "ready", and on
//                               SIGINT/SIGTERM the jobs and bytes it took
//   quorvel_load free-port      a TCP port free on 127.0.0.1 at the moment
#include <utility>  // before Asio: Boost 1.74's coroutine support needs it under C++20

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "bench/workloads.h"

namespace {

using namespace quorvel::bench;

namespace net = boost::asio;
using tcp = net::ip::tcp;

int write_bodies(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    const std::pair<const char*, std::string> bodies[] = {
        {"text.xml", text_receipt()}, {"raster.xml", raster_receipt()}, {"logo.xml", logo_receipt()}};
    for (const auto& [name, body] : bodies) {
        std::ofstream out(dir / name, std::ios::binary);
        out.write(body.data(), static_cast<std::streamsize>(body.size()));
        if (!out) {
            std::cerr << "cannot write " << (dir / name) << "\n";
            return 1;
        }
    }
    return 0;
}

// ---- the discarding printer ----

struct Totals {
    std::atomic<std::uint64_t> jobs{0};
    std::atomic<std::uint64_t> bytes{0};
};

class Printer {
public:
    Printer(net::io_context& ioc, const std::string& address, Totals& totals)
        : acceptor_(ioc), totals_(totals) {
        const tcp::endpoint at(net::ip::make_address_v4(address), 9100);
        acceptor_.open(at.protocol());
        acceptor_.set_option(net::socket_base::reuse_address(true));
        acceptor_.bind(at);
        acceptor_.listen(net::socket_base::max_listen_connections);
        // Several accepts waiting at once: under load the service hands over
        // thousands of jobs a second, and a full accept queue would drop
        // their connection attempts (a one-second retry each).
        for (int i = 0; i < ACCEPTS; ++i) accept();
    }

    static constexpr int ACCEPTS = 16;

private:
    struct Job {
        explicit Job(tcp::socket s) : socket(std::move(s)) {}
        tcp::socket socket;
        std::uint64_t bytes = 0;
        alignas(64) std::array<char, 65536> buffer;
    };

    void accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
            if (!ec) read(std::make_shared<Job>(std::move(s)));
            accept();
        });
    }

    // A job counts once its sender has closed: the whole receipt arrived.
    void read(std::shared_ptr<Job> job) {
        job->socket.async_read_some(net::buffer(job->buffer), [this, job](boost::system::error_code ec, std::size_t n) {
            job->bytes += n;
            if (!ec) return read(job);
            if (ec == net::error::eof) {
                totals_.jobs.fetch_add(1, std::memory_order_relaxed);
                totals_.bytes.fetch_add(job->bytes, std::memory_order_relaxed);
            }
        });
    }

    tcp::acceptor acceptor_;
    Totals& totals_;
};

int run_printer(const std::string& address) {
    net::io_context ioc;
    Totals totals;
    Printer printer(ioc, address, totals);
    net::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&](boost::system::error_code, int) { ioc.stop(); });
    std::cout << "ready" << std::endl;
    std::vector<std::thread> threads;
    // A real printer takes one job at a time; this one must keep up with the
    // service on a machine whose every core the service and wrk also use.
    const unsigned count = std::max(4u, std::thread::hardware_concurrency() / 2);
    for (unsigned i = 1; i < count; ++i) threads.emplace_back([&] { ioc.run(); });
    ioc.run();
    for (auto& t : threads) t.join();
    std::cout << "jobs " << totals.jobs.load() << " bytes " << totals.bytes.load() << std::endl;
    return 0;
}

int free_port() {
    net::io_context ioc;
    tcp::acceptor probe(ioc, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
    std::cout << probe.local_endpoint().port() << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    try {
        if (command == "bodies" && argc == 3) return write_bodies(argv[2]);
        if (command == "printer" && argc == 3) return run_printer(argv[2]);
        if (command == "free-port" && argc == 2) return free_port();
    } catch (const std::exception& e) {
        std::cerr << command << ": " << e.what() << "\n";
        return 1;
    }
    std::cerr << "usage: quorvel_load bodies DIR | printer ADDRESS | free-port\n";
    return 2;
}
