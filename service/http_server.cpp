#include "service/http_server.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "platform/host.h"
#include "base/errors.h"
#include "host/cert_x509.h"

namespace quorvel::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Browsers with many cookies send large headers; far beyond that is abuse.
constexpr std::uint32_t HEADER_LIMIT = 64 * 1024;
// One request must arrive within this time, whether the connection sat idle
// or the client sends slowly; the same bound holds for writing an answer.
constexpr auto READ_TIMEOUT = 30s;
constexpr auto WRITE_TIMEOUT = 30s;
constexpr auto HANDSHAKE_TIMEOUT = 30s;
// After an error answer, unread request bytes are drained for a moment so the
// client gets to read the answer instead of a connection reset.
constexpr auto LINGER_TIMEOUT = 2s;
// A connection keeps the memory of its last body up to this size for the next.
constexpr std::size_t KEEP_BODY_CAPACITY = 1024 * 1024;
// A body is read into memory at most this far ahead of what has arrived.
constexpr std::size_t BODY_STEP = 1024 * 1024;

class SessionBase {
public:
    virtual ~SessionBase() = default;
    virtual void close_if_idle() = 0;
};

// What the listener and every session share; touched on the loop thread only.
struct Core {
    const App& app;
    ServerLoggers loggers;
    bool stopping = false;
    std::uint64_t next_session = 0;
    std::unordered_map<std::uint64_t, std::weak_ptr<SessionBase>> sessions;
    std::function<void()> close_listener;
};

// One connection, plain or TLS (Derived supplies stream() and do_close()).
// Requests are read one at a time, each with a fresh parser; the answer is
// written before the next request is read.
template <class Derived>
class Session : public SessionBase {
public:
    Session(std::shared_ptr<Core> core, std::string host, unsigned short port)
        : core_(std::move(core)), host_(std::move(host)), port_(port) {}

    ~Session() override { core_->sessions.erase(id_); }

    void close_if_idle() override {
        if (idle_) beast::get_lowest_layer(derived().stream()).cancel();
    }

protected:
    Derived& derived() { return static_cast<Derived&>(*this); }
    auto& lowest() { return beast::get_lowest_layer(derived().stream()); }

    void start_reading() {
        id_ = ++core_->next_session;
        core_->sessions.emplace(id_, derived().shared_from_this());
        do_read();
    }

    std::shared_ptr<Core> core_;
    std::string host_;
    unsigned short port_;
    beast::flat_buffer buffer_;

private:
    void do_read() {
        if (core_->stopping) return derived().do_close();
        parser_.emplace();
        parser_->body_limit(BODY_LIMIT);
        parser_->header_limit(HEADER_LIMIT);
        idle_ = true;
        lowest().expires_after(READ_TIMEOUT);
        beast::http::async_read_header(derived().stream(), buffer_, *parser_,
                                       beast::bind_front_handler(&Session::on_header,
                                                                 derived().shared_from_this()));
    }

    void on_header(beast::error_code ec, std::size_t) {
        idle_ = false;
        if (ec) return on_read_error(ec);
        if (beast::iequals(parser_->get()[beast::http::field::expect], "100-continue")) {
            // Clients that ask first (curl with larger bodies) would otherwise
            // wait a second before sending the body.
            auto go_on = std::make_shared<beast::http::response<beast::http::empty_body>>(
                beast::http::status::continue_, parser_->get().version());
            lowest().expires_after(WRITE_TIMEOUT);
            beast::http::async_write(derived().stream(), *go_on,
                                     [self = derived().shared_from_this(), go_on](
                                         beast::error_code wec, std::size_t) {
                                         if (wec) return;
                                         self->read_body();
                                     });
            return;
        }
        read_body();
    }

    void read_body() {
        lowest().expires_after(READ_TIMEOUT);
        const auto length = parser_->content_length();
        if (!parser_->chunked() && length && *length > 0) return read_sized_body(*length);
        beast::http::async_read(derived().stream(), buffer_, *parser_,
                                beast::bind_front_handler(&Session::on_read,
                                                          derived().shared_from_this()));
    }

    // A body of known length goes straight from the socket into its string,
    // in reads as large as the socket gives: the parser would pass it
    // through the buffer 512 bytes at a time, one loop turn each. The string
    // grows a step ahead of what has come, not to the announced length at once.
    void read_sized_body(std::uint64_t length) {
        body_length_ = static_cast<std::size_t>(length);
        body_.clear();
        body_.reserve(body_length_);
        const std::size_t have = std::min(buffer_.size(), body_length_);
        body_.resize(have);
        net::buffer_copy(net::buffer(body_.data(), have), buffer_.data());
        buffer_.consume(have);
        read_more_body();
    }

    void read_more_body() {
        const std::size_t at = body_.size();
        if (at == body_length_) return on_read({}, 0);
        const std::size_t step = std::min(body_length_ - at, BODY_STEP);
        body_.resize(at + step);
        net::async_read(derived().stream(), net::buffer(body_.data() + at, step),
                        beast::bind_front_handler(&Session::on_sized_body,
                                                  derived().shared_from_this()));
    }

    void on_sized_body(beast::error_code ec, std::size_t) {
        // Cut short: the client went away or timed out, as in on_read_error.
        if (ec) return derived().do_close();
        read_more_body();
    }

    void on_read(beast::error_code ec, std::size_t) {
        if (ec) return on_read_error(ec);
        lowest().expires_never();
        request_ = Request{};
        request_.message = parser_->release();
        // A parser left after the header: the body came by read_sized_body.
        if (!parser_->is_done()) request_.message.body() = std::move(body_);
        request_.client_host = host_;
        request_.client_port = port_;
        // The answer comes back to this session even when the client has gone
        // meanwhile: the job is never cancelled, the write then just fails.
        net::co_spawn(lowest().get_executor(), answer(core_->app, request_, *core_->loggers.error),
                      [self = derived().shared_from_this()](std::exception_ptr error, Response res) {
                          self->send(error ? server_error() : std::move(res));
                      });
    }

    void on_read_error(beast::error_code ec) {
        using parse_error = beast::http::error;
        if (ec == parse_error::body_limit)
            return reply_and_close(413, "Request body too large (limit 16 MiB)");
        if (ec == parse_error::header_limit)
            return reply_and_close(431, "Request header fields too large");
        if (ec.category() == beast::http::make_error_code(parse_error::bad_method).category() &&
            ec != parse_error::end_of_stream && ec != parse_error::partial_message)
            return reply_and_close(400, "Bad Request");
        // The client went away, timed out, or the server is stopping.
        derived().do_close();
    }

    void reply_and_close(unsigned status, const char* text) {
        auto res = text_response(status, "text/plain", text);
        res.version(parser_ && parser_->is_header_done() ? parser_->get().version() : 11);
        res.keep_alive(false);
        res.prepare_payload();
        if (parser_ && parser_->is_header_done()) log_access(parser_->get(), status);
        write(std::move(res), true);
    }

    void send(Response res) {
        // The answer is made: the body's memory goes back to read the next one
        // (fresh memory for every body costs page faults on reading and
        // returning it to the system); a very large one is let go.
        if (request_.message.body().capacity() <= KEEP_BODY_CAPACITY) {
            body_ = std::move(request_.message.body());
            body_.clear();
        }
        std::string().swap(request_.message.body());
        const auto& m = request_.message;
        const bool keep = m.keep_alive() && !core_->stopping;
        res.version(m.version());
        res.keep_alive(keep);
        if (m.method() == beast::http::verb::head) {
            res.content_length(res.body().size());
            res.body().clear();
        } else {
            res.prepare_payload();
        }
        log_access(m, res.result_int());
        write(std::move(res), !keep);
    }

    void log_access(const beast::http::request_header<>& m, unsigned status) {
        core_->loggers.access->info("{}:{} - \"{} {} HTTP/{}.{}\" {}", host_, port_,
                                    std::string(m.method_string()), std::string(m.target()),
                                    m.version() / 10, m.version() % 10, status);
    }

    void write(Response res, bool close) {
        response_ = std::make_shared<Response>(std::move(res));
        lowest().expires_after(WRITE_TIMEOUT);
        beast::http::async_write(
            derived().stream(), *response_,
            [self = derived().shared_from_this(), close](beast::error_code ec, std::size_t) {
                self->response_.reset();
                if (ec) return;
                if (close) return self->derived().do_close();
                self->do_read();
            });
    }

    std::uint64_t id_ = 0;
    bool idle_ = false;
    std::optional<beast::http::request_parser<beast::http::string_body>> parser_;
    std::string body_;  // a body of known length, read past the parser
    std::size_t body_length_ = 0;
    Request request_;
    std::shared_ptr<Response> response_;
};

class PlainSession : public Session<PlainSession>, public std::enable_shared_from_this<PlainSession> {
public:
    PlainSession(tcp::socket&& socket, std::shared_ptr<Core> core, std::string host,
                 unsigned short port)
        : Session(std::move(core), std::move(host), port), stream_(std::move(socket)) {}

    beast::tcp_stream& stream() { return stream_; }

    void run() { start_reading(); }

    void do_close() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        drain();
    }

private:
    void drain() {
        stream_.expires_after(LINGER_TIMEOUT);
        stream_.async_read_some(net::buffer(discard_),
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    if (!ec) self->drain_more();
                                });
    }
    // The timer set in drain() keeps running: the whole linger is bounded.
    void drain_more() {
        stream_.async_read_some(net::buffer(discard_),
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    if (!ec) self->drain_more();
                                });
    }

    beast::tcp_stream stream_;
    char discard_[4096];
};

class TlsSession : public Session<TlsSession>, public std::enable_shared_from_this<TlsSession> {
public:
    TlsSession(tcp::socket&& socket, ssl::context& tls, std::shared_ptr<Core> core,
               std::string host, unsigned short port)
        : Session(std::move(core), std::move(host), port), stream_(std::move(socket), tls) {}

    beast::ssl_stream<beast::tcp_stream>& stream() { return stream_; }

    void run() {
        beast::get_lowest_layer(stream_).expires_after(HANDSHAKE_TIMEOUT);
        stream_.async_handshake(ssl::stream_base::server,
                                beast::bind_front_handler(&TlsSession::on_handshake,
                                                          shared_from_this()));
    }

    void do_close() {
        beast::get_lowest_layer(stream_).expires_after(LINGER_TIMEOUT);
        stream_.async_shutdown([self = shared_from_this()](beast::error_code) {
            beast::get_lowest_layer(self->stream_).close();
        });
    }

private:
    void on_handshake(beast::error_code ec) {
        if (ec) {
            core_->loggers.error->error("TLS handshake failed with {}:{}: {}", host_, port_,
                                        ec.message());
            return;
        }
        start_reading();
    }

    beast::ssl_stream<beast::tcp_stream> stream_;
};

class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(net::io_context& ioc, tcp::acceptor acceptor, std::shared_ptr<Core> core,
             ssl::context* tls)
        : ioc_(ioc), acceptor_(std::move(acceptor)), core_(std::move(core)), tls_(tls),
          retry_(ioc) {}

    void start() {
        core_->close_listener = [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                beast::error_code ec;
                self->acceptor_.close(ec);
                self->retry_.cancel();
            }
        };
        accept();
    }

private:
    void accept() {
        acceptor_.async_accept(ioc_, beast::bind_front_handler(&Listener::on_accept,
                                                               shared_from_this()));
    }

    void on_accept(beast::error_code ec, tcp::socket socket) {
        if (core_->stopping || !acceptor_.is_open()) return;
        if (ec) {
            // Usually out of file descriptors: pause instead of spinning.
            core_->loggers.error->error("Cannot accept a connection: {}", ec.message());
            retry_.expires_after(100ms);
            retry_.async_wait([self = shared_from_this()](beast::error_code wec) {
                if (!wec && !self->core_->stopping) self->accept();
            });
            return;
        }
        std::string host = "?";
        unsigned short port = 0;
        beast::error_code pec;
        auto peer = socket.remote_endpoint(pec);
        if (!pec) {
            host = peer.address().to_string();
            port = peer.port();
        }
        if (tls_)
            std::make_shared<TlsSession>(std::move(socket), *tls_, core_, host, port)->run();
        else
            std::make_shared<PlainSession>(std::move(socket), core_, host, port)->run();
        accept();
    }

    net::io_context& ioc_;
    tcp::acceptor acceptor_;
    std::shared_ptr<Core> core_;
    ssl::context* tls_;
    net::steady_timer retry_;
};

std::unique_ptr<ssl::context> load_tls(const std::string& key_file, const std::string& cert_file) {
    auto tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    // The key has no pass phrase; never let OpenSSL prompt on a console nobody watches.
    tls->set_password_callback(
        [](std::size_t, ssl::context::password_purpose) { return std::string(); });
    // TLS 1.2 and below: OpenSSL's "TLSv1" suites; TLS 1.3 keeps its defaults.
    if (SSL_CTX_set_cipher_list(tls->native_handle(), "TLSv1") != 1)
        throw OSError("cannot set the TLS cipher list");
    // Read by our own wide-safe file access: OpenSSL's file loaders retry a
    // UTF-8 name through the ANSI code page when the exact one is missing.
    beast::error_code ec;
    const std::string cert = certificates::read_file(cert_file);
    tls->use_certificate_chain(net::buffer(cert), ec);
    if (ec) throw OSError(fmt::format("cannot load the TLS certificate {}: {}", cert_file, ec.message()));
    std::string key = certificates::read_file(key_file);
    tls->use_private_key(net::buffer(key), ssl::context::pem, ec);
    OPENSSL_cleanse(key.data(), key.size());
    if (ec) throw OSError(fmt::format("cannot load the TLS key {}: {}", key_file, ec.message()));
    return tls;
}

}  // namespace

boost::asio::awaitable<Response> answer(const App& app, Request& req, spdlog::logger& error_log) {
    std::string report;
    try {
        co_return co_await app.handle(req);
    } catch (const std::exception& e) {
        report = error_kind(e) + ": " + e.what();
    } catch (...) {
        report = "unknown error";
    }
    error_log.error("Exception in application answering \"{} {}\" from {}:{}\n{}",
                    std::string(req.message.method_string()), std::string(req.message.target()),
                    req.client_host, req.client_port, report);
    co_return server_error();
}

struct Server::Impl {
    Impl(const App& a, ServerSettings s, ServerLoggers l)
        : app(a), settings(std::move(s)), loggers(std::move(l)) {}

    const App& app;
    ServerSettings settings;
    ServerLoggers loggers;
    std::unique_ptr<net::io_context> ioc = std::make_unique<net::io_context>();
    std::shared_ptr<Core> core;
};

Server::Server(const App& app, ServerSettings settings, ServerLoggers loggers)
    : impl_(std::make_unique<Impl>(app, std::move(settings), std::move(loggers))) {}

Server::~Server() {
    // After a forced stop, jobs may still run on worker threads and will post
    // their results to this loop: it must outlive them, so it is left behind.
    if (stopped_at_once()) (void)impl_->ioc.release();
}

void Server::run() {
    auto& s = impl_->settings;
    auto& lg = impl_->loggers;
    const long pid = platform::host().process_id();
    lg.error->info("Started server process [{}]", pid);

    std::unique_ptr<ssl::context> tls;
    if (s.key_file && s.cert_file) tls = load_tls(*s.key_file, *s.cert_file);

    auto& ioc = *impl_->ioc;
    tcp::acceptor acceptor(ioc);
    auto cannot_listen = [&](const std::string& why) {
        lg.error->error("Cannot listen on {}:{}: {}", s.host, s.port, why);
        throw ExitRequest{1};
    };
    if (s.port < 0 || s.port > 65535) cannot_listen("port out of range");
    beast::error_code ec;
    auto address = net::ip::make_address_v4(s.host, ec);
    if (ec) cannot_listen(ec.message());
    tcp::endpoint endpoint(address, static_cast<unsigned short>(s.port));
    acceptor.open(endpoint.protocol(), ec);
    if (ec) cannot_listen(ec.message());
    if (auto why = platform::own_listening_port(static_cast<std::uintptr_t>(acceptor.native_handle())))
        cannot_listen(why.message());
    acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) cannot_listen(ec.message());
    bound_port_ = acceptor.local_endpoint().port();

    impl_->core = std::make_shared<Core>(Core{impl_->app, lg, false, 0, {}, {}});
    auto listener = std::make_shared<Listener>(ioc, std::move(acceptor), impl_->core, tls.get());
    listener->start();
    listener.reset();
    lg.error->info("Serving on {}://{}:{} (Press CTRL+C to quit)", tls ? "https" : "http", s.host,
                   bound_port_.load());

    ioc.run();

    if (stopped_at_once()) {
        // Leave pending handlers (and the TLS context they may use) in place.
        (void)tls.release();
    }
    lg.error->info("Finished server process [{}]", pid);
}

void Server::stop() {
    if (++stop_calls_ > 1) {
        impl_->ioc->stop();
        return;
    }
    net::post(*impl_->ioc, [this] {
        auto core = impl_->core;
        if (!core || core->stopping) return;
        core->stopping = true;
        impl_->loggers.error->info("Shutting down");
        if (core->close_listener) core->close_listener();
        // Copy first: closing may end sessions, which leave the table.
        std::vector<std::shared_ptr<SessionBase>> open;
        for (auto& [id, weak] : core->sessions)
            if (auto s = weak.lock()) open.push_back(std::move(s));
        for (auto& s : open) s->close_if_idle();
    });
}

}  // namespace quorvel::http
