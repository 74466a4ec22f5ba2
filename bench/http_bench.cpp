// Load on the native ePOS route: one in-process server (plain or TLS), a
// printer on loopback that takes and discards every job, and keep-alive
// client connections, one per benchmark thread. Reports jobs/s and each
// thread's latency percentiles.
#include <utility>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <spdlog/sinks/null_sink.h>

#include "epos/capabilities.h"
#include "epos/epos_print.h"
#include "host/certificates.h"
#include "service/http_server.h"
#include "service/index.h"
#include "service/native_epos.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;
using tcp = net::ip::tcp;

const char* PRINTER = "127.77.0.1";

// Accepts every connection on PRINTER:9100 and reads it to its end.
class DiscardingPrinter {
public:
    DiscardingPrinter() : acceptor_(ioc_, tcp::endpoint(net::ip::make_address(PRINTER), 9100)) {
        accept();
        for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
    ~DiscardingPrinter() {
        ioc_.stop();
        for (auto& t : threads_) t.join();
    }

private:
    void accept() {
        acceptor_.async_accept([this](beast::error_code ec, tcp::socket s) {
            if (!ec) drain(std::make_shared<tcp::socket>(std::move(s)), std::make_shared<std::array<char, 65536>>());
            accept();
        });
    }
    static void drain(std::shared_ptr<tcp::socket> s, std::shared_ptr<std::array<char, 65536>> buf) {
        s->async_read_some(net::buffer(*buf), [s, buf](beast::error_code ec, std::size_t) {
            if (!ec) drain(s, buf);
        });
    }

    net::io_context ioc_;
    tcp::acceptor acceptor_;
    std::vector<std::thread> threads_;
};

std::string document(const std::string& elements) {
    return "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
           "<epos-print xmlns=\"http://www.epson-pos.com/schemas/2011/03/epos-print\">" +
           elements + "</epos-print></s:Body></s:Envelope>";
}

std::string base64(const std::string& in) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
    }
    if (i < in.size()) {
        unsigned v = (unsigned char)in[i] << 16 | (i + 1 < in.size() ? (unsigned char)in[i + 1] << 8 : 0);
        out += {t[v >> 18], t[(v >> 12) & 63], i + 1 < in.size() ? t[(v >> 6) & 63] : '=', '='};
    }
    return out;
}

// The three workloads: a text receipt, Odoo's raster receipt (512 x 600, 1 bit
// per pixel), and the cash-drawer pulse, which prints nothing.
const std::string& workload(int kind) {
    static const std::string text = [] {
        std::string e = "<text type=\"order\">Order 0001</text>";
        for (int i = 0; i < 30; ++i) e += "<text align=\"left\">Item " + std::to_string(i) + "   1 x 9.99</text>";
        e += "<text align=\"right\">Total 299.70</text><feed line=\"2\"/><cut/>";
        return document(e);
    }();
    static const std::string raster = [] {
        std::string bits(512 / 8 * 600, '\0');
        for (std::size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<char>((i * 37) % 7 == 0 ? 0xAA : 0x00);
        return document("<image width=\"512\" height=\"600\" align=\"center\">" + base64(bits) +
                        "</image><cut type=\"feed\"/>");
    }();
    static const std::string pulse = document("<pulse/>");
    return kind == 0 ? text : kind == 1 ? raster : pulse;
}

struct Service {
    explicit Service(bool tls) {
        base = fs::temp_directory_path() / ("quorvel-http-bench-" + std::to_string(::getpid()) + (tls ? "-tls" : ""));
        fs::create_directories(base);
        quorvel::capabilities::load_from(fs::path(__FILE__).parent_path().parent_path() / "resources");
        quorvel::epos::load_print_width();
        app = quorvel::index::build_app(pool);
        quorvel::add_server_routes(app, base.string(), pool);
        quorvel::http::ServerSettings settings;
        settings.host = "127.0.0.1";
        settings.port = 0;
        if (tls) {
            auto [key, cert] = quorvel::certificates::ensure_certs(base.string());
            settings.key_file = key;
            settings.cert_file = cert;
        }
        auto quiet = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
        server.emplace(app, settings, quorvel::http::ServerLoggers{quiet, quiet, quiet});
        thread = std::thread([this] { server->run(); });
        while (server->bound_port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~Service() {
        server->stop();
        thread.join();
        fs::remove_all(base);
    }
    fs::path base;
    quorvel::WorkerPool pool;
    quorvel::http::App app;
    std::optional<quorvel::http::Server> server;
    std::thread thread;
};

Service& service(bool tls) {
    static DiscardingPrinter printer;
    static Service plain(false);
    if (!tls) return plain;
    static Service secure(true);
    return secure;
}

void native_route(benchmark::State& state, int kind, bool tls) {
    static std::once_flag env_once;
    std::call_once(env_once, [] { ::setenv("QUORVEL_PRINTER_IP", PRINTER, 1); });
    static std::mutex start_mutex;
    unsigned short port;
    {
        std::lock_guard lock(start_mutex);
        port = service(tls).server->bound_port();
    }
    net::io_context ioc;
    net::ssl::context ctx(net::ssl::context::tls_client);
    ctx.set_verify_mode(net::ssl::verify_none);
    tcp::socket socket(ioc);
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    socket.set_option(tcp::no_delay(true));
    std::optional<net::ssl::stream<tcp::socket&>> secure;
    if (tls) {
        secure.emplace(socket, ctx);
        secure->handshake(net::ssl::stream_base::client);
    }
    bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/cgi-bin/epos/service.cgi?devid=local_printer", 11};
    req.set(bhttp::field::host, "bench");
    req.body() = workload(kind);
    req.prepare_payload();
    beast::flat_buffer buffer;
    std::vector<double> latencies;
    std::size_t failures = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        bhttp::response<bhttp::string_body> res;
        if (secure) {
            bhttp::write(*secure, req);
            bhttp::read(*secure, buffer, res);
        } else {
            bhttp::write(socket, req);
            bhttp::read(socket, buffer, res);
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        if (res.body().find("success=\"true\"") == std::string::npos) ++failures;
    }
    std::sort(latencies.begin(), latencies.end());
    auto pct = [&](double p) { return latencies.empty() ? 0 : latencies[static_cast<std::size_t>(p * (latencies.size() - 1))]; };
    state.counters["jobs_per_s"] = benchmark::Counter(static_cast<double>(latencies.size()), benchmark::Counter::kIsRate);
    state.counters["p50_us"] = benchmark::Counter(pct(0.50), benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] = benchmark::Counter(pct(0.99), benchmark::Counter::kAvgThreads);
    state.counters["failures"] = static_cast<double>(failures);
    state.SetBytesProcessed(static_cast<int64_t>(latencies.size() * req.body().size()));
}

#define QUORVEL_LOAD(name, kind, tls) \
    BENCHMARK_CAPTURE(native_route, name, kind, tls)->Threads(1)->Threads(16)->Threads(128)->UseRealTime()->MinTime(2.0)

QUORVEL_LOAD(text_plain, 0, false);
QUORVEL_LOAD(raster_plain, 1, false);
QUORVEL_LOAD(pulse_plain, 2, false);
QUORVEL_LOAD(text_tls, 0, true);
QUORVEL_LOAD(raster_tls, 1, true);
QUORVEL_LOAD(pulse_tls, 2, true);

}  // namespace
