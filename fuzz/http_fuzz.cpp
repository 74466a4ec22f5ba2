// Whole HTTP requests through the server as a server run assembles it: the
// input's bytes go over a loopback connection into the real session (socket
// reads, parser, bounds, framing checks), then the application (private-
// network middleware, cross-origin layer, routes, envelopes), and every
// answer that comes back is checked. Inputs may be pipelined requests and
// should be allowed up to 256 KiB (-max_len=262144), so that header, trailer
// and chunk-line bounds are reached.
//
// The routes print to whatever address the request names, so the target
// takes a network namespace of its own before the first input, with only
// loopback in it and a printer on 127.0.0.1:9100 that takes every job.
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange unincluded

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libxml/parser.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include "fuzz_support.h"
#include "service/http_server.h"
#include "service/index.h"
#include "service/native_epos.h"
#include "service/worker_pool.h"

namespace {

namespace fs = std::filesystem;
namespace http = quorvel::http;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "http_fuzz: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

// A network namespace with loopback up and nothing else: nothing the input
// names can be reached outside this process.
void isolate_network() {
    if (::unshare(CLONE_NEWNET) != 0) fail("unshare(CLONE_NEWNET) (run as root)");
    quorvel::fuzz::require_isolated_network();
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) fail("SIOCGIFFLAGS lo");
    ifr.ifr_flags |= IFF_UP;
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) fail("SIOCSIFFLAGS lo");
    ::close(s);
}

// The printer: takes each connection and reads it to its end.
void start_printer() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(9100);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 64) != 0)
        fail("printer on 127.0.0.1:9100");
    std::thread([s] {
        char buf[65536];
        for (;;) {
            const int c = ::accept(s, nullptr, nullptr);
            if (c < 0) continue;
            while (::read(c, buf, sizeof buf) > 0) {
            }
            ::close(c);
        }
    }).detach();
}

struct Fixture {
    quorvel::WorkerPool pool;
    std::optional<http::App> app;
    std::optional<http::Server> server;
    std::thread loop;

    Fixture() {
        isolate_network();
        start_printer();
        ::setenv("QUORVEL_PRINTER_IP", "127.0.0.1", 1);
        quorvel::fuzz::load_shipped_capabilities();
        const fs::path dir = fs::temp_directory_path() / "quorvel-httpfuzz";
        fs::create_directories(dir);
        std::ofstream(dir / "cert.pem") << "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

        // The same layers and routes, in the same order, as the server mode.
        app.emplace(quorvel::index::make_app(pool));
        app->add_middleware(quorvel::allow_private_network);
        const fs::path cert_file = dir / "cert.pem";
        app->add_route(http::Verb::get, "/cert",
                       [cert_file](http::Request&) { return quorvel::download_cert(cert_file); });
        app->add_route(http::Verb::post, "/cgi-bin/epos/service.cgi",
                       [this](http::Request& req) { return quorvel::native_epos(req, pool); });

        // The server's own lines would only slow the run down.
        auto quiet = std::make_shared<spdlog::logger>("httpfuzz", std::make_shared<spdlog::sinks::null_sink_mt>());
        http::ServerSettings settings;
        settings.host = "127.0.0.1";
        settings.port = 0;
        server.emplace(*app, settings, http::ServerLoggers{quiet, quiet, quiet});
        // An error out of run() ends the process: a finding, as it should be.
        loop = std::thread([this] {
            server->run();
            std::fprintf(stderr, "http_fuzz: the server stopped\n");
            std::abort();
        });
        while (server->bound_port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

bool well_formed(const std::string& body) {
    xmlDoc* doc = xmlReadMemory(body.data(), static_cast<int>(body.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) return false;
    xmlFreeDoc(doc);
    return true;
}

// Writes the whole input while reading what comes back (an answer may be
// large and the input long: neither side may wait on the other), then half
// closes and reads up to the server's close.
std::string exchange(unsigned short port, std::string_view bytes) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0) fail("socket");
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)
        fail("connect to the server");
    std::string got;
    std::size_t sent = 0;
    bool write_open = true;
    char buf[65536];
    for (;;) {
        pollfd p{s, static_cast<short>(POLLIN | (write_open ? POLLOUT : 0)), 0};
        // Far beyond any time-out of the server: it hangs.
        const int ready = ::poll(&p, 1, 60'000);
        if (ready == 0) {
            std::fprintf(stderr, "http_fuzz: no end of the exchange after 60 s\n");
            std::abort();
        }
        // libFuzzer's timers interrupt calls with SIGALRM.
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) fail("poll");
        if (write_open && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = sent < bytes.size()
                                  ? ::send(s, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL)
                                  : 0;
            if (n > 0) sent += static_cast<std::size_t>(n);
            // Done, or the server closed early (it refused the request).
            if (sent == bytes.size() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                ::shutdown(s, SHUT_WR);
                write_open = false;
            }
        }
        if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
            const ssize_t n = ::recv(s, buf, sizeof buf, 0);
            if (n > 0) {
                got.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                break;
            }
        }
    }
    // Closed by a reset: a run makes hundreds of thousands of connections,
    // and TIME_WAIT would use up the loopback ports.
    const linger abort_close{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
    ::close(s);
    return got;
}

void expect(bool ok, const char* what, std::string_view answers) {
    if (ok) return;
    std::fprintf(stderr, "http_fuzz: %s\n%.*s\n", what, static_cast<int>(std::min<std::size_t>(answers.size(), 2000)),
                 answers.data());
    std::abort();
}

// Each answer must be a well-formed HTTP response; the ones the application
// made carry the private-network header, and every envelope is well-formed.
void check(std::string_view answers) {
    namespace bhttp = boost::beast::http;
    boost::beast::flat_buffer buffer;
    buffer.commit(boost::asio::buffer_copy(buffer.prepare(answers.size()),
                                           boost::asio::buffer(answers.data(), answers.size())));
    while (buffer.size() > 0) {
        bhttp::response_parser<bhttp::string_body> parser;
        // An answer may echo a long request header (the origin) or body.
        parser.header_limit(1024 * 1024);
        parser.body_limit(64 * 1024 * 1024);
        parser.eager(true);
        boost::beast::error_code ec;
        const std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        // A cut-off answer: the server gave up writing (the client half
        // closed). Nothing more to check.
        if (ec == bhttp::error::need_more) return;
        expect(!ec, "an answer that is not HTTP", answers);
        const auto& res = parser.get();
        const unsigned status = res.result_int();
        if (status == 100) continue;
        // The session's own refusals and the generic error are made outside
        // the application.
        const bool from_app = status != 400 && status != 413 && status != 431 && status != 501 &&
                              !(status == 500 && res.body() == "Internal Server Error");
        if (from_app)
            expect(res["Access-Control-Allow-Private-Network"] == "true",
                   "an answer without Access-Control-Allow-Private-Network: true", answers);
        if (res[bhttp::field::content_type] == "application/xml")
            expect(well_formed(res.body()), "an envelope that is not well-formed XML", answers);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture* fixture = new Fixture;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (quorvel::fuzz::has_long_number(bytes)) return -1;
    const std::string answers = exchange(fixture->server->bound_port(), bytes);
    // An answer to HEAD has no body whatever its length says, so answers
    // after one cannot be told apart without the requests' methods.
    if (bytes.find("HEAD") == std::string_view::npos) check(answers);
    return 0;
}
