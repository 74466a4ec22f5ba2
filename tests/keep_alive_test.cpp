// Keep-alive as the client asks for it, on one raw connection per case: a
// connection the client wants closed is answered so and closed at once
// (waiting for the read time-out instead would hold a connection per request
// for 30 s), and one it keeps serves the next request.
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange unincluded

#include <string>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "service/http_app.h"
#include "support/in_process_server.h"
#include "support/raw_socket.h"

namespace quorvel::testing {
namespace {

// One whole answer (its body has a length), or what came before the
// connection ended.
std::string read_answer(RawSocket& socket) {
    std::string got;
    for (;;) {
        const auto end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
            const auto at = got.find("Content-Length: ");
            const std::size_t length = at < end ? std::stoul(got.substr(at + 16)) : 0;
            if (got.size() >= end + 4 + length) return got;
        }
        const std::string more = socket.receive_some();
        if (more.empty()) return got;
        got += more;
    }
}

struct Case {
    const char* name;
    std::string request;
    const char* status_line;
    const char* connection;  // the answer's Connection field; "" for none
    bool kept;               // serves a second request, else closed
};

TEST(KeepAlive, ClosedWhenAskedAndOtherwiseServesTheNextRequest) {
    http::App app;
    app.add_route(http::Verb::get, "/ping", [](http::Request&) -> boost::asio::awaitable<http::Response> {
        co_return http::text_response(200, "text/plain", "pong");
    });
    InProcessServer server(app, false);

    const Case cases[] = {
        {"HTTP/1.1 asking to close", "GET /ping HTTP/1.1\r\nHost: box\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\n", "close", false},
        {"HTTP/1.0 without keep-alive", "GET /ping HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n", "", false},
        {"HTTP/1.1 by default", "GET /ping HTTP/1.1\r\nHost: box\r\n\r\n", "HTTP/1.1 200 OK\r\n", "", true},
        {"HTTP/1.0 asking for keep-alive", "GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         "HTTP/1.0 200 OK\r\n", "keep-alive", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawSocket socket(server.port());
        ASSERT_TRUE(socket.send(c.request));
        const std::string answer = read_answer(socket);
        EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << answer;
        const auto field = answer.find("\r\nConnection: ");
        const std::string connection =
            field == std::string::npos ? "" : answer.substr(field + 14, answer.find("\r\n", field + 2) - field - 14);
        EXPECT_EQ(connection, c.connection) << answer;
        if (c.kept) {
            ASSERT_TRUE(socket.send(c.request));
            EXPECT_EQ(read_answer(socket).rfind(c.status_line, 0), 0u) << "no second answer";
        } else {
            // Within the socket's guard time, well below the read time-out.
            EXPECT_TRUE(socket.closed_by_peer()) << "still open";
        }
    }
}

}  // namespace
}  // namespace quorvel::testing
