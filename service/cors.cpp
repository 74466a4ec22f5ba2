#include "service/cors.h"

#include <array>
#include <string_view>

#include <boost/asio/use_awaitable.hpp>

namespace quorvel::http {

namespace {

constexpr std::array<std::string_view, 7> ALLOWED_METHODS = {"DELETE", "GET",   "HEAD", "OPTIONS",
                                                             "PATCH",  "POST", "PUT"};
constexpr std::string_view ALLOWED_METHODS_TEXT = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";
// How long a browser may reuse a pre-flight answer, in seconds.
constexpr std::string_view MAX_AGE = "600";

bool has(const Message& m, std::string_view name) {
    return m.find(boost::beast::string_view(name.data(), name.size())) != m.end();
}

Response preflight(const Message& m) {
    // The method name is compared as sent: browsers send it in upper case.
    const auto requested = m["access-control-request-method"];
    const std::string_view method(requested.data(), requested.size());
    bool allowed = false;
    for (auto known : ALLOWED_METHODS) allowed = allowed || method == known;

    auto res = allowed ? text_response(200, "text/plain", "OK")
                       : text_response(400, "text/plain", "Disallowed CORS method");
    res.set("Access-Control-Allow-Origin", "*");
    res.set("Access-Control-Allow-Methods", std::string(ALLOWED_METHODS_TEXT));
    res.set("Access-Control-Max-Age", std::string(MAX_AGE));
    if (has(m, "access-control-request-headers"))
        res.set("Access-Control-Allow-Headers", m["access-control-request-headers"]);
    return res;
}

}  // namespace

boost::asio::awaitable<Response> cors_layer(Request& req, const Handler& next) {
    const Message& m = req.message;
    if (!has(m, "origin")) co_return co_await next(req);
    if (m.method() == Verb::options && has(m, "access-control-request-method"))
        co_return preflight(m);

    const std::string origin(m["origin"]);
    const bool cookie = has(m, "cookie");
    Response res = co_await next(req);
    if (cookie) {
        // A wildcard is not honoured on requests that carry cookies: name the
        // origin, and tell caches the answer differs by origin.
        res.set("Access-Control-Allow-Origin", origin);
        std::string vary(res[boost::beast::http::field::vary]);
        res.set(boost::beast::http::field::vary, vary.empty() ? "Origin" : vary + ", Origin");
    } else {
        res.set("Access-Control-Allow-Origin", "*");
    }
    co_return res;
}

}  // namespace quorvel::http
