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
#include "service/connection_table.h"
#include "service/http_server.h"

namespace quorvel::http {

// What the listener and every session share. Sessions run on different
// threads: the table and the budget have their locks, the flag is atomic.
struct Core {
    Core(const App& a, ServerLoggers l, std::shared_ptr<BodyBudget> budget, std::size_t max_connections)
        : app(a), loggers(std::move(l)), body_budget(std::move(budget)), connections(max_connections) {}

    const App& app;
    ServerLoggers loggers;
    std::shared_ptr<BodyBudget> body_budget;
    std::atomic<bool> stopping{false};
    ConnectionTable connections;
    std::function<void()> close_listener;  // on the listener's thread only
};

// Beast's string view as the standard one, for fmt and our own helpers.
inline std::string_view view(boost::beast::string_view s) { return {s.data(), s.size()}; }

// Serves one accepted connection on its socket's own loop, over TLS when
// `tls` is given, or closes it at once when the connection table refuses it.
// Throws when the connection cannot be set up.
ConnectionTable::Joined serve_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<Core> core,
                      boost::asio::ssl::context* tls, std::string host, unsigned short port);

}  // namespace quorvel::http
