#include "service/http_session.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include "base/errors.h"
#include "base/log_text.h"
#include "service/request_checks.h"
#include "service/request_head.h"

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
// A body must keep arriving: within every BODY_PROGRESS_TIME at least
// BODY_PROGRESS more bytes of it, or its end, must come, else the connection
// is dropped. A till on the shop's network sends a receipt in a blink; a
// sender that stalls or trickles holds its memory for seconds, not for the
// whole READ_TIMEOUT, which still bounds the body as a whole.
constexpr auto BODY_PROGRESS_TIME = 5s;
constexpr std::size_t BODY_PROGRESS = 4 * 1024;

std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return error_kind(e) + ": " + e.what();
    } catch (...) {
        return "unknown error";
    }
}

// An answer the server makes itself, with the headers the application's
// middleware gives an answer to that request; as it stands if that fails.
net::awaitable<Response> own_answer(const App& app, Request& req, Response res,
                                    spdlog::logger& error_log) {
    std::string report;
    try {
        co_return co_await app.dress(req, res);
    } catch (...) {
        report = describe(std::current_exception());
    }
    error_log.error("Exception adding headers to the answer {} for {}:{}: {}", res.result_int(),
                    req.client_host, req.client_port, log_text(report));
    co_return res;
}

// One connection, plain or TLS (Derived supplies stream(), do_close() and
// drain_and_close()). Requests are read one at a time, each with a fresh
// parser; the answer is written before the next request is read.
//
// Every completion of this session's own operations runs through guard():
// the parser is fed in this session's handlers, never inside a library
// read operation, so whatever the request bytes make it throw is caught
// there and ends this connection only.
template <class Derived>
class Session : public SessionBase {
public:
    Session(std::shared_ptr<Core> core, std::string host, unsigned short port)
        : core_(std::move(core)), host_(std::move(host)), port_(port), allowance_(*core_->body_budget, host_) {}

    ~Session() override {
        if (id_) core_->connections.leave(id_);
    }

    void close_if_idle() override {
        net::post(lowest().get_executor(), [self = derived().shared_from_this()] {
            if (self->idle_) self->lowest().cancel();
        });
    }

    // No linger and no TLS goodbye: nothing was asked, so nothing is owed,
    // and a flood that never reads must not hold the descriptor meanwhile.
    void evict() override {
        net::post(lowest().get_executor(), [self = derived().shared_from_this()] {
            if (!self->idle_ || self->closing_) return;
            self->evicted_ = true;
            self->closing_ = true;
            self->idle_ = false;
            self->lowest().close();
        });
    }

    // From the listener's thread: the session runs on its socket's loop,
    // from Derived::begin() on (reading, or the TLS handshake first).
    ConnectionTable::Joined run() {
        const auto joined = join_table();
        if (joined.id)
            net::dispatch(lowest().get_executor(), [self = derived().shared_from_this()] {
                self->guarded([&] { self->begin(); });
            });
        return joined;
    }

protected:
    Derived& derived() { return static_cast<Derived&>(*this); }
    auto& lowest() { return beast::get_lowest_layer(derived().stream()); }

    // Joins the session table, so that a stop finds the connection from its
    // first byte on (a TLS handshake included). Refused, the connection
    // closes as this session goes, without a byte read.
    ConnectionTable::Joined join_table() {
        const auto joined = core_->connections.join(derived().shared_from_this(), host_);
        id_ = joined.id;
        return joined;
    }

    void start_reading() { do_read(); }

    // A completion handler that runs `fn` under the session's error guard.
    template <class... Args>
    auto guard(void (Session::*fn)(Args...)) {
        return [self = derived().shared_from_this(), fn](Args... args) {
            self->guarded([&] { ((*self).*fn)(std::move(args)...); });
        };
    }

    template <class Fn>
    void guarded(Fn&& fn) {
        try {
            fn();
        } catch (...) {
            on_exception(std::current_exception());
        }
    }

    // Logs the error once and ends the connection, with an answer when none
    // is being written.
    void on_exception(std::exception_ptr error) {
        if (broken_) return;
        broken_ = true;
        core_->loggers.error->error("Connection from {}:{} ended by an error: {}", host_, port_,
                                    log_text(describe(error)));
        try {
            if (writing_ || closing_) return lowest().close();
            if (reading_) return reply_and_close(400, "Bad Request");
            write(server_error_for_close(), true, true);
        } catch (...) {
            beast::error_code ec;
            lowest().socket().close(ec);
        }
    }

    // Ends the connection once, however many paths ask for it.
    void close_connection(bool unread_left = false) {
        if (closing_) return;
        closing_ = true;
        idle_ = false;
        if (unread_left) derived().drain_and_close();
        else derived().do_close();
    }

    std::shared_ptr<Core> core_;
    std::string host_;
    unsigned short port_;
    // Bounded: a chunk-size line or trailer section that does not fit is
    // refused, like a header beyond its limit.
    beast::flat_buffer buffer_{HEADER_LIMIT};
    bool closing_ = false;
    bool evicted_ = false;

private:
    Response server_error_for_close() {
        auto res = server_error();
        res.version(11);
        res.keep_alive(false);
        res.prepare_payload();
        return res;
    }

    void do_read() {
        if (core_->stopping) return close_connection();
        parser_.emplace();
        parser_->body_limit(BODY_LIMIT);
        parser_->header_limit(HEADER_LIMIT);
        reading_ = true;
        idle_ = true;
        lowest().expires_after(READ_TIMEOUT);
        parse_buffered();
    }

    // Feeds what the buffer holds to the parser: up to the end of the header
    // first, then up to the end of the message.
    void parse_buffered() {
        const bool header_wanted = !parser_->is_header_done();
        while (buffer_.size() > 0 && !parser_->is_done()) {
            if (header_wanted && parser_->is_header_done()) break;
            // A chunked body's length shows only as it comes: room for what
            // the buffer may add to it, before the parser adds it.
            if (!header_wanted && parser_->chunked() &&
                !allowance_.hold_chunked(parser_->get().body(), buffer_.size()))
                return refuse_busy();
            beast::error_code ec;
            const std::size_t used = parser_->put(buffer_.data(), ec);
            buffer_.consume(used);
            if (ec == beast::http::error::need_more) {
                if (used == 0) break;
                continue;
            }
            if (ec) return on_read_error(ec);
        }
        if (header_wanted && parser_->is_header_done()) return on_header();
        if (parser_->is_done()) return on_read();
        if (buffer_.size() >= buffer_.max_size())
            return on_read_error(beast::http::error::buffer_overflow);
        derived().stream().async_read_some(
            buffer_.prepare(std::min<std::size_t>(buffer_.max_size() - buffer_.size(), 64 * 1024)),
            guard(&Session::on_some));
    }

    void on_some(beast::error_code ec, std::size_t n) {
        buffer_.commit(n);
        if (ec) return on_read_error(ec);
        if (parser_->is_header_done()) body_arrived(n);
        parse_buffered();
    }

    void on_header() {
        idle_ = false;
        const auto& m = parser_->get();
        if (auto refusal = transfer_encoding_refusal(m))
            return reply_and_close(refusal->status, refusal->text);
        // A body takes its room as it arrives; one of known length that could
        // not fit now is refused before any of it is read (or asked for with
        // "100 Continue").
        const auto length = parser_->content_length();
        if (!parser_->chunked() && length && *length > 0 && !allowance_.may_start(*length))
            return refuse_busy();
        // Clients that ask first (curl with larger bodies) would otherwise
        // wait a second before sending the body. Interim answers exist for
        // HTTP/1.1 clients only.
        if (m.version() >= 11 && beast::iequals(m[beast::http::field::expect], "100-continue") &&
            !parser_->is_done()) {
            auto go_on = std::make_shared<beast::http::response<beast::http::empty_body>>(
                beast::http::status::continue_, m.version());
            lowest().expires_after(WRITE_TIMEOUT);
            writing_ = true;
            beast::http::async_write(derived().stream(), *go_on,
                                     [self = derived().shared_from_this(), go_on](
                                         beast::error_code wec, std::size_t) {
                                         self->guarded([&] {
                                             self->writing_ = false;
                                             if (wec) return self->close_connection();
                                             self->read_body();
                                         });
                                     });
            return;
        }
        read_body();
    }

    void read_body() {
        start_body_clock();
        parser_->eager(true);
        const auto length = parser_->content_length();
        if (!parser_->chunked() && length && *length > 0) return read_sized_body(*length);
        parse_buffered();
    }

    // A body of known length goes straight from the socket into its string,
    // in reads as large as the socket gives: the parser would pass it
    // through the buffer 512 bytes at a time, one loop turn each. The string
    // grows as the body arrives (BodyAllowance::make_room), never to the
    // announced length at once.
    void read_sized_body(std::uint64_t length) {
        body_length_ = static_cast<std::size_t>(length);
        body_received_ = 0;
        body_.clear();
        // First what came with the header.
        while (buffer_.size() > 0 && body_received_ < body_length_) {
            if (!allowance_.make_room(body_, body_received_, body_length_)) return refuse_busy();
            const std::size_t n = net::buffer_copy(
                net::buffer(body_.data() + body_received_, body_.size() - body_received_), buffer_.data());
            buffer_.consume(n);
            body_received_ += n;
        }
        read_more_body();
    }

    void read_more_body() {
        if (body_received_ == body_length_) return on_read();
        if (!allowance_.make_room(body_, body_received_, body_length_)) return refuse_busy();
        derived().stream().async_read_some(
            net::buffer(body_.data() + body_received_, body_.size() - body_received_),
            guard(&Session::on_sized_body));
    }

    void on_sized_body(beast::error_code ec, std::size_t n) {
        body_received_ += n;
        // Cut short: the client went away, timed out or stalled, as in on_read_error.
        if (ec) return close_connection();
        body_arrived(n);
        read_more_body();
    }

    // The body's clock: READ_TIMEOUT for all of it, BODY_PROGRESS_TIME for
    // each BODY_PROGRESS bytes of it.
    void start_body_clock() {
        body_deadline_ = std::chrono::steady_clock::now() + READ_TIMEOUT;
        body_arrived_ = 0;
        next_body_window();
    }

    void next_body_window() {
        window_start_ = body_arrived_;
        lowest().expires_at(std::min(body_deadline_, std::chrono::steady_clock::now() + BODY_PROGRESS_TIME));
    }

    void body_arrived(std::size_t n) {
        body_arrived_ += n;
        if (body_arrived_ - window_start_ >= BODY_PROGRESS) next_body_window();
    }

    void on_read() {
        reading_ = false;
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
                          self->guarded([&] { self->send(error ? server_error() : std::move(res)); });
                      });
    }

    void on_read_error(beast::error_code ec) {
        using parse_error = beast::http::error;
        if (ec == parse_error::body_limit)
            return reply_and_close(text_response(413, "text/plain", BODY_LIMIT_TEXT));
        if (ec == parse_error::header_limit || ec == parse_error::buffer_overflow)
            return reply_and_close(431, "Request header fields too large");
        if (ec.category() == beast::http::make_error_code(parse_error::bad_method).category() &&
            ec != parse_error::end_of_stream && ec != parse_error::partial_message)
            return reply_and_close(400, "Bad Request");
        // The client went away, timed out, or the server is stopping.
        close_connection();
    }

    void refuse_busy() {
        reply_and_close(
            busy_response("text/plain", "Too many request bodies in progress; try again in a few seconds"));
    }

    void reply_and_close(unsigned status, const char* text) {
        reply_and_close(text_response(status, "text/plain", text));
    }

    // The server's own answer to a request it does not take, with the
    // headers the application would give it; the connection closes after it.
    void reply_and_close(Response res) {
        lowest().expires_never();
        refused_ = Request{};
        if (parser_ && parser_->is_header_done()) {
            static_cast<beast::http::request_header<>&>(refused_.message) = parser_->get().base();
        } else {
            // The parser stopped inside the header: what it took, and the rest
            // of the header's bytes, still waiting in the buffer.
            const auto bytes = buffer_.data();
            refused_.message = salvage_request_head(
                parser_ ? parser_->get().base() : beast::http::request_header<>{},
                std::string_view(static_cast<const char*>(bytes.data()), bytes.size()));
        }
        refused_.client_host = host_;
        refused_.client_port = port_;
        // The body read so far is not wanted: its memory goes back at once.
        if (parser_) std::string().swap(parser_->get().body());
        std::string().swap(body_);
        allowance_.reset();
        net::co_spawn(lowest().get_executor(),
                      own_answer(core_->app, refused_, std::move(res), *core_->loggers.error),
                      [self = derived().shared_from_this()](std::exception_ptr error, Response answer) {
                          self->guarded([&] { self->send_refusal(error ? server_error() : std::move(answer)); });
                      });
    }

    void send_refusal(Response res) {
        const auto& m = refused_.message;
        // An answer in the request's version, but never below 1.0.
        res.version(m.version() >= 10 ? m.version() : 11);
        res.keep_alive(false);
        res.prepare_payload();
        log_access(m, res.result_int());
        write(std::move(res), true, true);
    }

    void send(Response res) {
        if (broken_) return;
        // The answer is made: the body's memory goes back, so that a
        // connection waiting for its next request holds none.
        std::string().swap(request_.message.body());
        allowance_.reset();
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
        write(std::move(res), !keep, false);
    }

    void log_access(const beast::http::request_header<>& m, unsigned status) {
        core_->loggers.access->info("{}:{} - \"{} {} HTTP/{}.{}\" {}", host_, port_,
                                    log_value(view(m.method_string())), log_value(view(m.target())),
                                    m.version() / 10, m.version() % 10, status);
    }

    // `unread_left`: the request may not have been read to its end, so the
    // close must take the client's remaining bytes before it ends.
    void write(Response res, bool close, bool unread_left) {
        response_ = std::make_shared<Response>(std::move(res));
        lowest().expires_after(WRITE_TIMEOUT);
        writing_ = true;
        beast::http::async_write(
            derived().stream(), *response_,
            [self = derived().shared_from_this(), close, unread_left](beast::error_code ec,
                                                                      std::size_t) {
                self->guarded([&] {
                    self->writing_ = false;
                    self->response_.reset();
                    if (ec) return self->close_connection();
                    if (close) return self->close_connection(unread_left);
                    self->do_read();
                });
            });
    }

    std::uint64_t id_ = 0;
    bool reading_ = false;
    bool writing_ = false;
    bool broken_ = false;
    // The budget's bytes held for body_ or the request's body; declared
    // before them, so that it is given back after they are freed.
    BodyAllowance allowance_;
    std::optional<beast::http::request_parser<beast::http::string_body>> parser_;
    std::string body_;  // a body of known length, read past the parser
    std::size_t body_length_ = 0;
    std::size_t body_received_ = 0;
    std::chrono::steady_clock::time_point body_deadline_;
    std::size_t body_arrived_ = 0;  // bytes of this body read from the connection
    std::size_t window_start_ = 0;  // body_arrived_ when the current window began
    Request request_;
    Request refused_;  // a request answered by the server itself
    std::shared_ptr<Response> response_;
};

// Reads what the client still sends and throws it away until it closes or
// LINGER_TIMEOUT passes, then closes: closing with unread bytes would reset
// the connection and could destroy the answer before the client reads it.
template <class Self>
void drain_socket(std::shared_ptr<Self> self, beast::tcp_stream& stream, bool first) {
    if (first) stream.expires_after(LINGER_TIMEOUT);  // the whole linger is bounded
    stream.async_read_some(net::buffer(self->discard_),
                           [self, &stream](beast::error_code ec, std::size_t) {
                               if (!ec) return drain_socket(self, stream, false);
                               beast::error_code cec;
                               stream.socket().close(cec);
                           });
}

class PlainSession : public Session<PlainSession>, public std::enable_shared_from_this<PlainSession> {
public:
    PlainSession(tcp::socket&& socket, std::shared_ptr<Core> core, std::string host,
                 unsigned short port)
        : Session(std::move(core), std::move(host), port), stream_(std::move(socket)) {}

    beast::tcp_stream& stream() { return stream_; }

    // The session's first step, on its socket's loop.
    void begin() { start_reading(); }

    void do_close() { drain_and_close(); }

    void drain_and_close() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        drain_socket(shared_from_this(), stream_, true);
    }

    char discard_[4096];

private:
    beast::tcp_stream stream_;
};

class TlsSession : public Session<TlsSession>, public std::enable_shared_from_this<TlsSession> {
public:
    TlsSession(tcp::socket&& socket, ssl::context& tls, std::shared_ptr<Core> core,
               std::string host, unsigned short port)
        : Session(std::move(core), std::move(host), port), stream_(std::move(socket), tls) {}

    beast::ssl_stream<beast::tcp_stream>& stream() { return stream_; }

    // The session's first step, on its socket's loop.
    void begin() { handshake(); }

    void do_close() {
        beast::get_lowest_layer(stream_).expires_after(LINGER_TIMEOUT);
        stream_.async_shutdown([self = shared_from_this()](beast::error_code) {
            beast::get_lowest_layer(self->stream_).close();
        });
    }

    // After an early answer the client may still be sending its body. The
    // answer is followed by close_notify, so that the client reads its end as
    // an end and not as a cut; the TLS shutdown then waits for the client's
    // own close_notify only until its next record (or the linger time), after
    // which the sending side of the TCP connection closes and the rest of the
    // client's bytes are taken raw, within the same linger time.
    void drain_and_close() {
        auto& tcp_stream = beast::get_lowest_layer(stream_);
        tcp_stream.expires_after(LINGER_TIMEOUT);
        stream_.async_shutdown([self = shared_from_this()](beast::error_code) {
            auto& tcp_stream = beast::get_lowest_layer(self->stream_);
            beast::error_code ec;
            tcp_stream.socket().shutdown(tcp::socket::shutdown_send, ec);
            drain_socket(self, tcp_stream, false);
        });
    }

    char discard_[4096];

private:
    void handshake() {
        // A stop that came before the table had this connection.
        if (core_->stopping) return;
        // A connection still in its handshake counts as idle: a stop closes it.
        idle_ = true;
        beast::get_lowest_layer(stream_).expires_after(HANDSHAKE_TIMEOUT);
        stream_.async_handshake(ssl::stream_base::server,
                                [self = shared_from_this()](beast::error_code ec) {
                                    self->guarded([&] { self->on_handshake(ec); });
                                });
    }

    void on_handshake(beast::error_code ec) {
        idle_ = false;
        if (ec) {
            if (!core_->stopping && !evicted_)
                core_->loggers.error->error("TLS handshake failed with {}:{}: {}", host_, port_,
                                            ec.message());
            return;
        }
        start_reading();
    }

    beast::ssl_stream<beast::tcp_stream> stream_;
};

}  // namespace

ConnectionTable::Joined serve_connection(tcp::socket socket, std::shared_ptr<Core> core, ssl::context* tls,
                                         std::string host, unsigned short port) {
    if (tls)
        return std::make_shared<TlsSession>(std::move(socket), *tls, std::move(core), std::move(host), port)->run();
    return std::make_shared<PlainSession>(std::move(socket), std::move(core), std::move(host), port)->run();
}

}  // namespace quorvel::http
