// Helpers of the load run (run.sh), kept apart from the service:
//
//   quorvel_load bodies DIR     writes text.xml, raster.xml and logo.xml, the
//                               three receipts the shops send, into DIR
//   quorvel_load attack-bodies DIR
//                               writes the documents of the decode attacks
//                               (decode_attacks.sh) into DIR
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
#include <zlib.h>

#include "bench/workloads.h"

namespace {

using namespace quorvel::bench;

namespace net = boost::asio;
using tcp = net::ip::tcp;

int write_files(const std::filesystem::path& dir, const std::vector<std::pair<const char*, std::string>>& bodies) {
    std::filesystem::create_directories(dir);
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

int write_bodies(const std::filesystem::path& dir) {
    return write_files(dir, {{"text.xml", text_receipt()}, {"raster.xml", raster_receipt()},
                             {"logo.xml", logo_receipt()}});
}

void put32(std::string& out, std::uint32_t v) {
    for (int k = 24; k >= 0; k -= 8) out.push_back(static_cast<char>((v >> k) & 0xFF));
}

void chunk(std::string& png, const std::string& type_and_data) {
    put32(png, static_cast<std::uint32_t>(type_and_data.size() - 4));
    png += type_and_data;
    put32(png, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(type_and_data.data()), static_cast<uInt>(type_and_data.size()))));
}

// A PNG of `width` x `height` with every byte of pixel data 0 (black, or
// clear where it has alpha), deflated at the highest level: millions of
// pixels in a few kB, as an attacker would send them.
std::string deflated_png(std::uint32_t width, std::uint32_t height, int colour_type, int depth) {
    const int samples = colour_type == 6 ? 4 : colour_type == 2 ? 3 : colour_type == 4 ? 2 : 1;
    std::string row(1 + (std::size_t{width} * samples * depth + 7) / 8, '\0');
    z_stream z{};
    deflateInit(&z, 9);
    std::string idat, batch;
    std::vector<unsigned char> out(1 << 16);
    auto feed = [&](int flush) {
        z.next_in = reinterpret_cast<Bytef*>(batch.data());
        z.avail_in = static_cast<uInt>(batch.size());
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, flush);
            idat.append(reinterpret_cast<const char*>(out.data()), out.size() - z.avail_out);
        } while (z.avail_out == 0);
        batch.clear();
    };
    for (std::uint32_t y = 0; y < height; ++y) {
        batch += row;
        if (batch.size() >= (1 << 20)) feed(Z_NO_FLUSH);
    }
    feed(Z_FINISH);
    deflateEnd(&z);
    std::string png{"\x89PNG\r\n\x1a\n", 8};
    std::string ihdr = "IHDR";
    put32(ihdr, width);
    put32(ihdr, height);
    ihdr += {static_cast<char>(depth), static_cast<char>(colour_type), 0, 0, 0};
    chunk(png, ihdr);
    chunk(png, "IDAT" + idat);
    chunk(png, "IEND");
    return png;
}

std::string pictures(int count, const std::string& png) {
    std::string body;
    for (int i = 0; i < count; ++i) body += "<image width=\"0\" height=\"0\">" + base64(png) + "</image>";
    return envelope(body + "<cut type=\"feed\"/>");
}

// tall20: 20 PNGs of 1 x 16,777,216 grey pixels (0.83 MiB); deep1 and deep8:
// one and eight PNGs of 4096 x 4096 in 16-bit RGBA; wide24: 24 PNGs of
// 2000 x 2000 in 8-bit RGBA, each within every limit, wider than the paper.
int write_attack_bodies(const std::filesystem::path& dir) {
    const std::string tall = deflated_png(1, 1 << 24, 0, 8);
    const std::string deep = deflated_png(4096, 4096, 6, 16);
    const std::string wide = deflated_png(2000, 2000, 6, 8);
    return write_files(dir, {{"tall20.xml", pictures(20, tall)}, {"deep1.xml", pictures(1, deep)},
                             {"deep8.xml", pictures(8, deep)}, {"wide24.xml", pictures(24, wide)}});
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
        if (command == "attack-bodies" && argc == 3) return write_attack_bodies(argv[2]);
        if (command == "printer" && argc == 3) return run_printer(argv[2]);
        if (command == "free-port" && argc == 2) return free_port();
    } catch (const std::exception& e) {
        std::cerr << command << ": " << e.what() << "\n";
        return 1;
    }
    std::cerr << "usage: quorvel_load bodies DIR | attack-bodies DIR | printer ADDRESS | free-port\n";
    return 2;
}
