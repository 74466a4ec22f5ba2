// The answers the server makes itself, without the routes (a body too large,
// header fields too large, a malformed request, no room for a body): they
// carry the cross-origin and private-network headers the application gives
// that request, so a browser page reads the status, and each has its access
// line. What a request that could not be parsed still tells comes from its
// bytes, taken with suspicion.
#include <utility>

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <gtest/gtest.h>

#include "service/cors.h"
#include "service/native_epos.h"
#include "service/request_head.h"
#include "support/http_client.h"
#include "support/in_process_server.h"

namespace quorvel::testing {
namespace {

struct Head {
    const char* name;
    std::string parsed;  // the request line and fields the parser took
    std::string rest;    // the bytes it left
    std::string method, target;
    unsigned version;
    std::vector<std::string> fields;  // "name: value", in order
};

TEST(SalvagedHead, TakesOnlyWhatIsWellFormed) {
    const Head cases[] = {
        {"whole header", "", "POST /a?b=1 HTTP/1.1\r\nOrigin: https://pos.test\r\nCookie:  x=1 \r\n\r\nBODY: no\r\n",
         "POST", "/a?b=1", 11, {"Origin: https://pos.test", "Cookie: x=1"}},
        {"bare line feeds, HTTP/1.0", "", "GET / HTTP/1.0\nOrigin: o\n\n", "GET", "/", 10, {"Origin: o"}},
        {"cut-off last line", "", "GET / HTTP/1.1\r\nOrigin: o\r\nX-Big: aaaa", "GET", "/", 11, {"Origin: o"}},
        {"field too long", "", "GET / HTTP/1.1\r\nX-Big: " + std::string(70'000, 'a') + "\r\nOrigin: o\r\n\r\n", "GET",
         "/", 11, {"Origin: o"}},
        {"improper lines left out", "",
         "GET / HTTP/1.1\r\nX-Ctl: a\x01" "b\r\nNo colon\r\nBad Name: v\r\n folded\r\n: empty\r\nX-Cr: a\rb\r\n"
         "X-Ok: \xC3\xA9 \t!\r\n\r\n",
         "GET", "/", 11, {"X-Ok: \xC3\xA9 \t!"}},
        {"parsed in part", "OPTIONS /x HTTP/1.0\r\nOrigin: o\r\n\r\n", "Bad field\r\nCookie: c\r\n\r\n",
         "OPTIONS", "/x", 10, {"Origin: o", "Cookie: c"}},
        {"garbage request line", "", "\x16\x03\x01 junk\r\nOrigin: o\r\n\r\n", "-", "-", 11, {}},
        {"control code in the target", "", "GET /a\x7F HTTP/1.1\r\nOrigin: o\r\n\r\n", "-", "-", 11, {}},
        {"unknown version", "", "GET / HTTP/2.0\r\nOrigin: o\r\n\r\n", "-", "-", 11, {}},
        {"no complete line", "", "GET / HTTP/1.1", "-", "-", 11, {}},
        {"nothing", "", "", "-", "-", 11, {}},
    };
    for (const auto& c : cases) {
        boost::beast::http::request_parser<boost::beast::http::empty_body> parser;
        if (!c.parsed.empty()) {
            boost::beast::error_code ec;
            parser.put(boost::asio::buffer(c.parsed), ec);
            ASSERT_FALSE(ec) << c.name;
        }
        const http::Message m = http::salvage_request_head(parser.get().base(), c.rest);
        EXPECT_EQ(std::string(m.method_string()), c.method) << c.name;
        EXPECT_EQ(std::string(m.target()), c.target) << c.name;
        EXPECT_EQ(m.version(), c.version) << c.name;
        std::vector<std::string> fields;
        for (const auto& f : m) fields.push_back(std::string(f.name_string()) + ": " + std::string(f.value()));
        EXPECT_EQ(fields, c.fields) << c.name;
    }
}

const std::string BIG = std::string(70'000, 'a');

struct Refusal {
    const char* name;
    std::string request;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;  // "" for absent
    std::string access;                                         // the access line's request part
};

class OwnAnswers : public ::testing::TestWithParam<bool> {
protected:
    OwnAnswers() {
        // The application's layers as a server run has them, one route.
        app_.add_middleware(http::cors_layer);
        app_.add_route(http::Verb::post, "/echo", [](http::Request& req) -> boost::asio::awaitable<http::Response> {
            co_return http::text_response(200, "text/plain", req.message.body());
        });
        app_.add_middleware(allow_private_network);
    }
    http::App app_;
};

TEST_P(OwnAnswers, CarryTheBrowserHeadersAndAnAccessLine) {
    http::ServerSettings settings;
    settings.body_budget = 1024 * 1024;
    InProcessServer server(app_, GetParam(), settings);

    const Refusal cases[] = {
        {"body too large",
         "POST /echo HTTP/1.1\r\nHost: t\r\nOrigin: https://pos.test\r\nContent-Length: 16777217\r\n\r\n", 413,
         {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Allow-Private-Network", "true"},
          {"Connection", "close"}},
         "\"POST /echo HTTP/1.1\" 413"},
        {"no room for the body",
         "POST /echo HTTP/1.1\r\nHost: t\r\nOrigin: https://pos.test\r\nCookie: s=1\r\n"
         "Expect: 100-continue\r\nContent-Length: 2097152\r\n\r\n",
         503,
         {{"Retry-After", "5"}, {"Access-Control-Allow-Origin", "https://pos.test"}, {"Vary", "Origin"},
          {"Access-Control-Allow-Private-Network", "true"}, {"Connection", "close"}},
         "\"POST /echo HTTP/1.1\" 503"},
        {"header fields too large",
         "GET /echo HTTP/1.1\r\nHost: t\r\nOrigin: https://pos.test\r\nX-Big: " + BIG + "\r\n\r\n", 431,
         {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Allow-Private-Network", "true"}},
         "\"GET /echo HTTP/1.1\" 431"},
        {"pre-flight with header fields too large",
         "OPTIONS /echo HTTP/1.1\r\nHost: t\r\nOrigin: https://pos.test\r\nAccess-Control-Request-Method: POST\r\n"
         "Access-Control-Request-Headers: content-type\r\nX-Big: " + BIG + "\r\n\r\n",
         431,
         {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Allow-Headers", "content-type"},
          {"Access-Control-Allow-Private-Network", "true"}},
         "\"OPTIONS /echo HTTP/1.1\" 431"},
        {"malformed field", "POST /echo HTTP/1.0\r\nOrigin: https://pos.test\r\nNo colon here\r\n\r\n", 400,
         {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Allow-Private-Network", "true"}},
         "\"POST /echo HTTP/1.0\" 400"},
        {"garbage without origin", "\x01\x02 nonsense\r\nOrigin: https://pos.test\r\n\r\n", 400,
         {{"Access-Control-Allow-Origin", ""}, {"Access-Control-Allow-Private-Network", "true"}},
         "\"- - HTTP/1.1\" 400"},
    };
    for (const auto& c : cases) {
        HttpConnection connection(server.port(), GetParam());
        connection.write_raw(c.request);
        const HttpReply reply = connection.receive();
        EXPECT_EQ(reply.status, c.status) << c.name;
        for (const auto& [name, value] : c.headers)
            EXPECT_EQ(reply.header(name), value) << c.name << ": " << name;
        const std::string line =
            "127.0.0.1:" + std::to_string(connection.local_port()) + " - " + c.access;
        EXPECT_TRUE(server.access().wait_for(line)) << c.name << ": no access line " << line << "\n" << ::testing::PrintToString(server.access().lines());
    }
    // The refusals end their connections, not the server.
    EXPECT_EQ(http_request(server.port(), GetParam(), "POST", "/echo", "still here").body, "still here");
}

INSTANTIATE_TEST_SUITE_P(Streams, OwnAnswers, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace quorvel::testing
