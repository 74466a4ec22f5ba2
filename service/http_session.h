// One HTTP connection, plain or TLS, as the server runs it: requests read one
// at a time with bounded parts, answered by the application, kept alive or
// closed. The server (http_server.cpp) accepts connections and hands them here.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/string.hpp>

#include "service/body_budget.h"
#include "service/http_server.h"

namespace quorvel::http {

class SessionBase {
public:
    virtual ~SessionBase() = default;
    // From any thread: closes the connection, on its own thread, if it is
    // waiting for a request.
    virtual void close_if_idle() = 0;
};

// What the listener and every session share. Sessions run on different
// threads: the table and the budget have their locks, the flag is atomic.
struct Core {
    Core(const App& a, ServerLoggers l, std::shared_ptr<BodyBudget> budget)
        : app(a), loggers(std::move(l)), body_budget(std::move(budget)) {}

    const App& app;
    ServerLoggers loggers;
    std::shared_ptr<BodyBudget> body_budget;
    std::atomic<bool> stopping{false};
    std::mutex sessions_mutex;
    std::uint64_t next_session = 0;
    std::unordered_map<std::uint64_t, std::weak_ptr<SessionBase>> sessions;
    std::function<void()> close_listener;  // on the listener's thread only
};

// Beast's string view as the standard one, for fmt and our own helpers.
inline std::string_view view(boost::beast::string_view s) { return {s.data(), s.size()}; }

// Serves one accepted connection on its socket's own loop, over TLS when
// `tls` is given. Throws when the connection cannot be set up.
void serve_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<Core> core,
                      boost::asio::ssl::context* tls, std::string host, unsigned short port);

}  // namespace quorvel::http
