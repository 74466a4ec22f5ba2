#include "support/http_client.h"

#include <utility>

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace quorvel::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

}  // namespace

bool HttpReply::has(const std::string& name) const { return headers.count(lower(name)) > 0; }

std::string HttpReply::header(const std::string& name) const {
    auto it = headers.find(lower(name));
    return it == headers.end() ? std::string() : it->second;
}

struct HttpConnection::Impl {
    net::io_context ioc;
    net::ssl::context tls_context{net::ssl::context::tls_client};
    tcp::socket socket{ioc};
    std::optional<net::ssl::stream<tcp::socket&>> tls;
    beast::flat_buffer buffer;
    std::string host;

    template <class Fn>
    void with_stream(Fn&& fn) {
        if (tls) fn(*tls);
        else fn(socket);
    }
};

HttpConnection::HttpConnection(int port, bool tls, const std::string& host, const std::string& from)
    : impl_(std::make_unique<Impl>()) {
    impl_->host = host;
    if (!from.empty()) {
        impl_->socket.open(tcp::v4());
        impl_->socket.bind(tcp::endpoint(net::ip::make_address(from), 0));
    }
    impl_->socket.connect(tcp::endpoint(net::ip::make_address(host), static_cast<unsigned short>(port)));
    // A guard against a hung test, not a measurement.
    timeval limit{30, 0};
    ::setsockopt(impl_->socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(impl_->socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (tls) {
        impl_->tls_context.set_verify_mode(net::ssl::verify_none);
        impl_->tls.emplace(impl_->socket, impl_->tls_context);
        impl_->tls->handshake(net::ssl::stream_base::client);
    }
}

HttpConnection::~HttpConnection() = default;

void HttpConnection::send(const std::string& method, const std::string& target,
                          const std::string& body, const HeaderList& headers) {
    bhttp::request<bhttp::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(bhttp::field::host, impl_->host);
    for (const auto& [name, value] : headers) req.set(name, value);
    req.body() = body;
    if (!body.empty() || method == "POST") req.prepare_payload();
    impl_->with_stream([&](auto& stream) { bhttp::write(stream, req); });
}

HttpReply HttpConnection::receive() {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    impl_->with_stream([&](auto& stream) { bhttp::read(stream, impl_->buffer, parser); });
    auto res = parser.release();
    HttpReply reply;
    reply.status = static_cast<int>(res.result_int());
    for (const auto& field : res) {
        std::string name(field.name_string());
        std::string value(field.value());
        reply.raw_headers += name + ": " + value + "\r\n";
        reply.headers[lower(name)] = value;
    }
    reply.body = res.body();
    return reply;
}

HttpReply HttpConnection::request(const std::string& method, const std::string& target,
                                  const std::string& body, const HeaderList& headers) {
    send(method, target, body, headers);
    return receive();
}

void HttpConnection::write_raw(const std::string& bytes) {
    impl_->with_stream([&](auto& stream) { net::write(stream, net::buffer(bytes)); });
}

bool HttpConnection::try_write_raw(const std::string& bytes) {
    beast::error_code ec;
    impl_->with_stream([&](auto& stream) { net::write(stream, net::buffer(bytes), ec); });
    return !ec;
}

bool HttpConnection::closed_within(std::chrono::milliseconds guard) {
    const auto end = std::chrono::steady_clock::now() + guard;
    timeval step{0, 100 * 1000};
    ::setsockopt(impl_->socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &step, sizeof step);
    char buf[16384];
    for (;;) {
        beast::error_code ec;
        impl_->with_stream([&](auto& stream) { stream.read_some(net::buffer(buf), ec); });
        if (ec && ec != net::error::would_block && ec != net::error::try_again) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
    }
}

int HttpConnection::local_port() const { return impl_->socket.local_endpoint().port(); }

void HttpConnection::close() {
    beast::error_code ec;
    impl_->socket.close(ec);
}

HttpReply http_request(int port, bool tls, const std::string& method, const std::string& target,
                       const std::string& body, const HeaderList& headers) {
    HttpConnection connection(port, tls);
    return connection.request(method, target, body, headers);
}

std::string patterned_bytes(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = static_cast<char>(seed >> 16);
    }
    return s;
}

std::string echo_request_head(std::size_t length, const std::string& extra) {
    return "POST /echo HTTP/1.1\r\nHost: t\r\n" + extra + "Content-Length: " + std::to_string(length) +
           "\r\n\r\n";
}

}  // namespace quorvel::testing
