// Helpers of the load run (run.sh), kept apart from the service:
//
//   quorvel_load bodies DIR     writes text.xml, raster.xml and logo.xml, the
//                               three receipts the shops send, into DIR
//   quorvel_load printer ADDR   a printer on ADDR:9100 that takes every job
//                               and throws it away; prints "ready", and on
//                               SIGINT/SIGTERM the jobs and bytes it took
//   quorvel_load free-port      a TCP port free on 127.0.0.1 at the moment
#include <utility>  // before Asio: Boost 1.74's coroutine support needs it under C++20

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

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// ---- the three bodies, as the point-of-sale client posts them ----

std::string base64(const std::string& bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 | static_cast<unsigned char>(bytes[i + 2]);
        for (int k = 18; k >= 0; k -= 6) out.push_back(alphabet[(v >> k) & 63]);
    }
    if (bytes.size() - i == 1) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], '=', '='};
    } else if (bytes.size() - i == 2) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
    }
    return out;
}

std::string envelope(const std::string& body) {
    return "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
           "<epos-print xmlns=\"http://www.epson-pos.com/schemas/2011/03/epos-print\">" +
           body + "</epos-print></s:Body></s:Envelope>";
}

// 60 article lines under an order header, then feed and cut.
std::string text_receipt() {
    std::string body = "<text type=\"order\">Order 0042-017-0003</text>";
    for (int i = 0; i < 60; ++i)
        body += "<text align=\"" + std::string(i % 10 == 9 ? "right" : "left") + "\">" + std::to_string(i + 1) +
                " x Caf\xc3\xa9 cr\xc3\xa8me grand    " + std::to_string(3 + i % 7) + ".50 \xe2\x82\xac</text>";
    return envelope(body + "<feed line=\"3\"/><cut type=\"feed\"/>");
}

// Odoo's way: the whole receipt as one dithered 576 x 2000 picture, 1 bit per
// pixel; text-like noise in bands with white margins between them.
std::string raster_receipt() {
    std::string bits(72 * 2000, '\0');
    unsigned seed = 12345;
    for (std::size_t row = 0; row < 2000; ++row) {
        if (row % 40 >= 24) continue;
        for (std::size_t col = 4; col < 68; ++col) {
            seed = seed * 1103515245u + 12345u;
            bits[row * 72 + col] = static_cast<char>(seed >> 16);
        }
    }
    return envelope("<image width=\"576\" height=\"2000\" align=\"center\">" + base64(bits) +
                    "</image><cut type=\"feed\"/>");
}

// A PNG logo (RGBA, 384 x 200) stored without compression.
std::string logo_png() {
    auto put32 = [](std::string& s, std::uint32_t v) {
        for (int k = 24; k >= 0; k -= 8) s.push_back(static_cast<char>((v >> k) & 0xFF));
    };
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    auto chunk = [&](std::string& png, const std::string& type_and_data) {
        put32(png, static_cast<std::uint32_t>(type_and_data.size() - 4));
        png += type_and_data;
        std::uint32_t c = 0xFFFFFFFFu;
        for (unsigned char b : type_and_data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
        put32(png, c ^ 0xFFFFFFFFu);
    };
    std::string rows;
    for (int y = 0; y < 200; ++y) {
        rows.push_back(0);
        for (int x = 0; x < 384; ++x) {
            const auto shade = static_cast<char>((x * 255 / 383 + y) & 0xFF);
            const bool ink = (x / 24 + y / 25) % 3 == 0;
            rows += {ink ? '\0' : shade, ink ? '\0' : shade, ink ? '\0' : shade, static_cast<char>(ink ? 255 : 200)};
        }
    }
    std::string zlib{"\x78\x01", 2};
    for (std::size_t pos = 0; pos < rows.size(); pos += 65535) {
        const std::size_t n = std::min<std::size_t>(65535, rows.size() - pos);
        zlib += {static_cast<char>(pos + n == rows.size()), static_cast<char>(n & 0xFF), static_cast<char>(n >> 8),
                 static_cast<char>(~n & 0xFF), static_cast<char>((~n >> 8) & 0xFF)};
        zlib.append(rows, pos, n);
    }
    std::uint32_t a = 1, b = 0;
    for (unsigned char c : rows) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    put32(zlib, b << 16 | a);

    std::string png{"\x89PNG\r\n\x1a\n", 8};
    std::string ihdr = "IHDR";
    put32(ihdr, 384);
    put32(ihdr, 200);
    ihdr += {8, 6, 0, 0, 0};
    chunk(png, ihdr);
    chunk(png, "IDAT" + zlib);
    chunk(png, "IEND");
    return png;
}

std::string logo_receipt() {
    return envelope("<image>" + base64(logo_png()) +
                    "</image><text align=\"center\">Quorvel Coffee</text>"
                    "<text>Espresso          2.20</text><text>Croissant         1.80</text>"
                    "<text align=\"right\">Total 4.00</text><cut type=\"feed\"/>");
}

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
        accept();
    }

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
    for (int i = 0; i < 3; ++i) threads.emplace_back([&] { ioc.run(); });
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
