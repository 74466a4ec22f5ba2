// The HTTP/1.1 server: one listener on an IPv4 address, plain or TLS
// sessions with keep-alive, bounded requests and bodies in memory, the
// framework's error guard, and a graceful stop. Socket and TLS work runs on
// one event loop per thread, the first of them on the thread that calls run().
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <spdlog/logger.h>

#include "service/body_budget.h"
#include "service/http_app.h"

namespace quorvel::http {

// The largest request body taken; a bigger one is answered 413.
inline constexpr std::uint64_t BODY_LIMIT = 16 * 1024 * 1024;
static_assert(BODY_LIMIT % (1024 * 1024) == 0, "the 413 text names the limit in whole MiB");
inline const std::string BODY_LIMIT_TEXT =
    "Request body too large (limit " + std::to_string(BODY_LIMIT / (1024 * 1024)) + " MiB)";

struct ServerSettings {
    std::string host = "0.0.0.0";
    int port = 8443;
    // TLS when both are given: a PEM private key without pass phrase and a
    // PEM certificate (chain).
    std::optional<std::string> key_file;
    std::optional<std::string> cert_file;
    // Event-loop threads; 0 for one per core.
    unsigned threads = 0;
    // Bytes of request bodies held in memory across all connections, taken
    // as bodies arrive (BodyBudget); a body that does not fit is answered 503.
    std::size_t body_budget = BODY_BUDGET;
};

// The server's own loggers: start-up, shut-down and error notices on
// `error`, one line per answered request on `access`.
struct ServerLoggers {
    std::shared_ptr<spdlog::logger> main;
    std::shared_ptr<spdlog::logger> error;
    std::shared_ptr<spdlog::logger> access;
};

// The framework's error guard around the application: whatever escapes it
// becomes the generic 500 answer, and the error goes to `error_log`.
boost::asio::awaitable<Response> answer(const App& app, Request& req, spdlog::logger& error_log);

class Server {
public:
    Server(const App& app, ServerSettings settings, ServerLoggers loggers);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Raises the soft open-file limit, loads the TLS material, opens the
    // listener and serves until stopped; connections beyond connection_bound()
    // of the limit are taken only in place of another address's idle ones.
    // Throws what the start raised (unusable key or certificate); throws
    // ExitRequest{1} after logging the socket error when it cannot listen.
    void run();

    // From any thread. The first call stops accepting, closes idle
    // connections and lets open requests and their jobs finish; run() then
    // returns. A second call ends the waiting at once.
    void stop();

    // True after a second stop(): work may still be under way, so the caller
    // must not wait for it.
    bool stopped_at_once() const { return stop_calls_.load() >= 2; }

    // The port actually listened on (differs from the setting for port 0);
    // 0 until the listener is open.
    unsigned short bound_port() const { return bound_port_.load(); }

    // Bytes of request bodies the server holds in memory now, from any thread.
    std::size_t body_bytes_held() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::atomic<unsigned short> bound_port_{0};
    std::atomic<int> stop_calls_{0};
};

}  // namespace quorvel::http
