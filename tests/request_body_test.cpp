// Request bodies reach the handlers whole and unchanged however the client
// sends them: with the header in one write, in pieces, pipelined behind one
// another, chunked, after "100 Continue", large and small in turn on one
// connection, over plain HTTP and TLS. A body cut short leaves the server
// serving.
#include <utility>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>

#include "host/certificates.h"
#include "service/http_server.h"
#include "support/http_client.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A server whose one route answers with the request body it got.
class EchoServer {
public:
    explicit EchoServer(bool tls) {
        app_.add_route(http::Verb::post, "/echo", [](http::Request& req) -> boost::asio::awaitable<http::Response> {
            co_return http::text_response(200, "application/octet-stream", req.message.body());
        });
        http::ServerSettings settings;
        settings.host = "127.0.0.1";
        settings.port = 0;
        if (tls) {
            std::string pattern_dir = (fs::temp_directory_path() / "quorvel-body-XXXXXX").string();
            if (!::mkdtemp(pattern_dir.data())) throw std::runtime_error("mkdtemp failed");
            dir_ = pattern_dir;
            auto [key, cert] = certificates::ensure_certs(dir_->string(), false, [] {
                return certificates::HostNames{"body-test", {}};
            });
            settings.key_file = key;
            settings.cert_file = cert;
        }
        auto quiet = std::make_shared<spdlog::logger>("body-test", std::make_shared<spdlog::sinks::null_sink_mt>());
        server_.emplace(app_, settings, http::ServerLoggers{quiet, quiet, quiet});
        thread_ = std::thread([this] { server_->run(); });
        while (server_->bound_port() == 0) std::this_thread::sleep_for(5ms);
    }
    ~EchoServer() {
        server_->stop();
        thread_.join();
        if (dir_) {
            std::error_code ec;
            fs::remove_all(*dir_, ec);
        }
    }
    int port() const { return server_->bound_port(); }

private:
    http::App app_;
    std::optional<fs::path> dir_;
    std::optional<http::Server> server_;
    std::thread thread_;
};

class RequestBody : public ::testing::TestWithParam<bool> {
protected:
    bool tls() const { return GetParam(); }
    EchoServer server_{GetParam()};
};

TEST_P(RequestBody, ArrivesWholeHoweverItIsSent) {
    const std::string small = patterned_bytes(700, 1), large = patterned_bytes(1'500'000, 2);
    HttpConnection c(server_.port(), tls());

    // With its header in one write, small and large, in turn on one connection.
    for (const std::string* body : {&small, &large, &small, &large}) {
        c.write_raw(echo_request_head(body->size()) + *body);
        HttpReply reply = c.receive();
        ASSERT_EQ(reply.status, 200);
        EXPECT_TRUE(reply.body == *body) << "body of " << body->size() << " bytes changed";
    }

    // In pieces with pauses, the first piece inside the header's write.
    c.write_raw(echo_request_head(large.size()) + large.substr(0, 100));
    for (std::size_t at = 100; at < large.size(); at += 400'000) {
        std::this_thread::sleep_for(20ms);
        c.write_raw(large.substr(at, 400'000));
    }
    HttpReply pieces = c.receive();
    EXPECT_TRUE(pieces.body == large);

    // Two requests in one write: the second begins right behind the first body.
    const std::string second = patterned_bytes(3000, 3);
    c.write_raw(echo_request_head(small.size()) + small + echo_request_head(second.size()) + second);
    EXPECT_TRUE(c.receive().body == small);
    EXPECT_TRUE(c.receive().body == second);

    // Chunked, and empty.
    c.write_raw("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                "5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n");
    EXPECT_EQ(c.receive().body, "hello, world");
    c.write_raw(echo_request_head(0));
    HttpReply empty = c.receive();
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "");

    // Asking first: the body follows the interim answer.
    c.write_raw(echo_request_head(second.size(), "Expect: 100-continue\r\n"));
    EXPECT_EQ(c.receive().status, 100);
    c.write_raw(second);
    EXPECT_TRUE(c.receive().body == second);
}

TEST_P(RequestBody, BodyCutShortLeavesTheServerServing) {
    {
        HttpConnection cut(server_.port(), tls());
        cut.write_raw(echo_request_head(100'000) + patterned_bytes(5000, 4));
        std::this_thread::sleep_for(50ms);
        cut.close();
    }
    const std::string body = patterned_bytes(20'000, 5);
    HttpReply reply = http_request(server_.port(), tls(), "POST", "/echo", body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body == body);
}

INSTANTIATE_TEST_SUITE_P(Streams, RequestBody, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace quorvel::testing
