// Whole HTTP requests through the application as a server run assembles it
// (private-network middleware, cross-origin layer, routes, envelopes), without
// sockets: request bytes in, the response value out.
//
// The routes print to whatever address the request names, so the target
// takes a network namespace of its own before the first input, with only
// loopback in it and a printer on 127.0.0.1:9100 that takes every job.
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange unincluded

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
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

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/parser.hpp>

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
    }
};

bool well_formed(const std::string& body) {
    xmlDoc* doc = xmlReadMemory(body.data(), static_cast<int>(body.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) return false;
    xmlFreeDoc(doc);
    return true;
}

void check(const http::Response& res, std::string_view path, http::Verb method) {
    auto expect = [](bool ok, const char* what) {
        if (!ok) {
            std::fprintf(stderr, "http_fuzz: %s\n", what);
            std::abort();
        }
    };
    expect(res["Access-Control-Allow-Private-Network"] == "true",
           "an answer without Access-Control-Allow-Private-Network: true");
    for (const auto& field : res) {
        const auto value = field.value();
        expect(value.find_first_of("\r\n") == std::string_view::npos,
               "a header value with a line break");
    }
    if (method == http::Verb::post && path == "/cgi-bin/epos/service.cgi")
        expect(res.result_int() == 200, "the native route answered other than 200");
    if (res[boost::beast::http::field::content_type] == "application/xml")
        expect(well_formed(res.body()), "an envelope that is not well-formed XML");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture* fixture = new Fixture;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (quorvel::fuzz::has_long_number(bytes)) return -1;

    boost::beast::http::request_parser<boost::beast::http::string_body> parser;
    parser.body_limit(http::BODY_LIMIT);
    parser.eager(true);
    boost::beast::error_code ec;
    std::size_t used = 0;
    while (used < size && !parser.is_done()) {
        const std::size_t n = parser.put(boost::asio::buffer(data + used, size - used), ec);
        used += n;
        if (ec == boost::beast::http::error::need_more && n > 0) {
            ec = {};
            continue;
        }
        if (ec) break;
    }
    if (!parser.is_done()) return 0;  // the server answers 400 or waits for more

    http::Request req;
    req.message = parser.release();
    req.client_host = "127.0.0.1";
    req.client_port = 40000;
    const std::string path = http::request_path(req.message);
    const http::Verb method = req.message.method();

    boost::asio::io_context ioc;
    std::optional<http::Response> res;
    boost::asio::co_spawn(ioc, fixture->app->handle(req),
                          [&res](std::exception_ptr error, http::Response r) {
                              // An escaped error gets the server's guard answer.
                              if (!error) res = std::move(r);
                          });
    ioc.run();
    if (res) check(*res, path, method);
    return 0;
}
