#include "service/http_server.h"
#include "service/http_session.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "platform/descriptors.h"
#include "platform/host.h"
#include "base/errors.h"
#include "base/log_text.h"
#include "host/cert_x509.h"

namespace quorvel::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Free memory each heap keeps for reuse: far more than a burst of receipts
// frees at once, so that their blocks are reused rather than given back.
constexpr std::size_t HEAP_KEPT_FREE = 32 * MiB;

// Accepts on the first loop and hands connections to the loops in turn: each
// connection then lives on one thread, its handlers serialised without a strand.
class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(std::vector<net::io_context*> loops, tcp::acceptor acceptor, std::shared_ptr<Core> core,
             ssl::context* tls)
        : loops_(std::move(loops)), acceptor_(std::move(acceptor)), core_(std::move(core)), tls_(tls),
          retry_(acceptor_.get_executor()) {}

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
        net::io_context& loop = *loops_[next_loop_];
        next_loop_ = (next_loop_ + 1) % loops_.size();
        acceptor_.async_accept(loop, beast::bind_front_handler(&Listener::on_accept,
                                                               shared_from_this()));
    }

    void on_accept(beast::error_code ec, tcp::socket socket) {
        if (core_->stopping || !acceptor_.is_open()) return;
        const bool out_of_descriptors = ec == boost::system::errc::too_many_files_open ||
                                        ec == boost::system::errc::too_many_files_open_in_system;
        if (out_of_descriptors && shed_one()) return accept();
        if (ec) {
            // Out of descriptors even with the spare's slot, or another failure:
            // pause instead of spinning.
            core_->loggers.error->error("Cannot accept a connection: {}", ec.message());
            retry_.expires_after(100ms);
            retry_.async_wait([self = shared_from_this()](beast::error_code wec) {
                if (!wec && !self->core_->stopping) self->accept();
            });
            return;
        }
        if (!spare_.held()) spare_.restore();
        // Each answer is small and awaited by its client: sent at once, not
        // held back by Nagle's algorithm until the client acknowledges.
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::string host = "?";
        unsigned short port = 0;
        beast::error_code pec;
        auto peer = socket.remote_endpoint(pec);
        if (!pec) {
            host = peer.address().to_string();
            port = peer.port();
        }
        // A connection that cannot be set up (no memory, TLS state refused) is
        // dropped; the listener goes on accepting either way.
        try {
            const auto joined = serve_connection(std::move(socket), core_, tls_, host, port);
            if (joined.at_bound && due(last_bound_notice_))
                core_->loggers.error->warn(
                    "Connections at their bound of {}: the addresses holding the most give up idle ones "
                    "or have new ones closed",
                    core_->connections.bound());
        } catch (const std::exception& e) {
            core_->loggers.error->error("Cannot serve {}:{}: {}: {}", host, port, error_kind(e),
                                        log_text(e.what()));
        }
        accept();
    }

    // Out of descriptors beyond the connections' bound (deliveries, files):
    // the spare's slot takes the waiting connection only to close it, so that
    // the listener neither spins on it nor leaves it waiting unanswered.
    // Taken at once, not by the next accept, which may come when
    // descriptors are free again. False when even that fails.
    bool shed_one() {
        if (!spare_.release()) return false;
        beast::error_code ec;
        acceptor_.non_blocking(true, ec);
        tcp::socket shed(acceptor_.get_executor());
        if (!ec) acceptor_.accept(shed, ec);
        beast::error_code ignored;
        acceptor_.non_blocking(false, ignored);
        shed.close(ignored);
        spare_.restore();
        if (ec && ec != net::error::would_block) return false;
        if (!ec && due(last_shed_notice_))
            core_->loggers.error->error("Out of file descriptors: new connections are closed at once");
        return true;
    }

    // At most one notice a minute of a state that lasts as long as a flood.
    static bool due(std::chrono::steady_clock::time_point& last) {
        const auto now = std::chrono::steady_clock::now();
        if (last != std::chrono::steady_clock::time_point{} && now - last < NOTICE_EVERY) return false;
        last = now;
        return true;
    }

    static constexpr auto NOTICE_EVERY = std::chrono::minutes(1);

    std::vector<net::io_context*> loops_;
    std::size_t next_loop_ = 0;
    platform::SpareDescriptor spare_;
    std::chrono::steady_clock::time_point last_shed_notice_{};
    std::chrono::steady_clock::time_point last_bound_notice_{};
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
                    log_value(view(req.message.method_string())), log_value(view(req.message.target())),
                    req.client_host, req.client_port, log_text(report));
    co_return server_error();
}

struct Server::Impl {
    Impl(const App& a, ServerSettings s, ServerLoggers l)
        : app(a), settings(std::move(s)), loggers(std::move(l)),
          body_budget(std::make_shared<BodyBudget>(settings.body_budget)) {
        unsigned n = settings.threads ? settings.threads : std::thread::hardware_concurrency();
        for (unsigned i = 0; i < std::max(n, 1u); ++i) loops.push_back(std::make_unique<net::io_context>(1));
    }

    // Sessions and the listener catch their own errors; this is the last
    // line behind them: nothing raised by a handler ends the server.
    void run_loop(net::io_context& loop) {
        for (;;) {
            try {
                loop.run();
                return;
            } catch (const std::exception& e) {
                loggers.error->error("Error in the event loop: {}: {}", error_kind(e), log_text(e.what()));
            } catch (...) {
                loggers.error->error("Error in the event loop: unknown error");
            }
        }
    }

    const App& app;
    ServerSettings settings;
    ServerLoggers loggers;
    std::shared_ptr<BodyBudget> body_budget;
    // loops[0] runs on the thread that calls run() and holds the listener.
    std::vector<std::unique_ptr<net::io_context>> loops;
    // Keep idle loops running until the first stop.
    std::vector<net::executor_work_guard<net::io_context::executor_type>> keep_running;
    std::shared_ptr<Core> core;
};

Server::Server(const App& app, ServerSettings settings, ServerLoggers loggers)
    : impl_(std::make_unique<Impl>(app, std::move(settings), std::move(loggers))) {}

Server::~Server() {
    // After a forced stop, jobs may still run on worker threads and will post
    // their results to these loops: they must outlive them, so they are left behind.
    if (stopped_at_once())
        for (auto& loop : impl_->loops) (void)loop.release();
}

void Server::run() {
    auto& s = impl_->settings;
    auto& lg = impl_->loggers;
    const long pid = platform::host().process_id();
    lg.error->info("Started server process [{}]", pid);

    // Before any connection: the default soft limit is what a flood of idle
    // connections exhausts first.
    const auto open_file_limit = platform::raise_open_file_limit();
    if (open_file_limit.error)
        lg.error->warn("Cannot raise the open-file limit: {} (it stays at {})",
                       open_file_limit.error.message(),
                       open_file_limit.limit ? std::to_string(*open_file_limit.limit) : "unknown");

    std::unique_ptr<ssl::context> tls;
    if (s.key_file && s.cert_file) tls = load_tls(*s.key_file, *s.cert_file);

    auto& ioc = *impl_->loops.front();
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

    // A body beyond a receipt's size gives its memory back to the system
    // when it is done, not only to the heaps: a flood of large bodies must
    // not leave the box's memory taken after it.
    platform::bound_heap_reuse(SMALL_BODY, HEAP_KEPT_FREE);
    impl_->core = std::make_shared<Core>(impl_->app, lg, impl_->body_budget,
                                         connection_bound(open_file_limit.limit));
    std::vector<net::io_context*> loops;
    for (auto& loop : impl_->loops) {
        // Each loop's event machinery (its descriptors) is made now, not with
        // its first connection, when descriptors may have run out.
        tcp::socket socket_service(*loop);
        net::steady_timer timer_service(*loop);
        loops.push_back(loop.get());
        impl_->keep_running.push_back(net::make_work_guard(*loop));
    }
    auto listener = std::make_shared<Listener>(loops, std::move(acceptor), impl_->core, tls.get());
    listener->start();
    listener.reset();
    lg.error->info("Serving on {}://{}:{} (Press CTRL+C to quit)", tls ? "https" : "http", s.host,
                   bound_port_.load());

    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < impl_->loops.size(); ++i)
        threads.emplace_back([this, i] { impl_->run_loop(*impl_->loops[i]); });
    impl_->run_loop(ioc);
    for (auto& t : threads) t.join();

    if (stopped_at_once()) {
        // Leave pending handlers (and the TLS context they may use) in place.
        (void)tls.release();
    }
    lg.error->info("Finished server process [{}]", pid);
}

std::size_t Server::body_bytes_held() const { return impl_->body_budget->in_use(); }

void Server::stop() {
    if (++stop_calls_ > 1) {
        for (auto& loop : impl_->loops) loop->stop();
        return;
    }
    net::post(*impl_->loops.front(), [this] {
        auto core = impl_->core;
        if (!core || core->stopping) return;
        core->stopping = true;
        impl_->loggers.error->info("Shutting down");
        if (core->close_listener) core->close_listener();
        // Copy first: closing may end sessions, which leave the table.
        for (auto& s : core->connections.all()) s->close_if_idle();
        // Each loop now ends once its connections and their jobs are done.
        impl_->keep_running.clear();
    });
}

}  // namespace quorvel::http
