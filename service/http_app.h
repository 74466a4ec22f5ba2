// The HTTP application's building blocks: request and response values,
// handlers and middleware as coroutines on the server's event loop, and the
// route table with the framework's own answers (not found, wrong method,
// server error).
#pragma once

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange unincluded

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

namespace quorvel::http {

namespace beast_http = boost::beast::http;

using Verb = beast_http::verb;
using Message = beast_http::request<beast_http::string_body>;
using Response = beast_http::response<beast_http::string_body>;

// One incoming request as the handlers see it.
struct Request {
    Message message;
    std::string client_host = "?";  // the client's address without port; "?" when unknown
    unsigned short client_port = 0;
    std::map<std::string, std::string, std::less<>> params;  // path parameters of the route

    const std::string& param(std::string_view name) const;
};

// Handlers build and return the answer; only the server's session writes it.
using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;
// Middleware sees the request first and the answer last; `next` is the rest
// of the chain.
using Middleware = std::function<boost::asio::awaitable<Response>(Request&, const Handler& next)>;

// An answer with a text body. The text types go out as UTF-8 and say so
// ("text/plain; charset=utf-8"); other types are sent as named.
Response text_response(unsigned status, std::string_view media_type, std::string body);

// A refusal for want of capacity (body memory, render slots, decode memory):
// 503 with Retry-After. A stalled body lets go of its memory within 5 s and a
// receipt renders in milliseconds, so a retry after those seconds mostly
// finds room; a body still arriving steadily may hold its share up to 30 s.
inline constexpr const char* BUSY_RETRY_AFTER = "5";
Response busy_response(std::string_view media_type, std::string body);

// The framework's own answers.
Response not_found();
Response method_not_allowed(const std::vector<Verb>& allowed);
Response server_error();

// %XX sequences to bytes; a malformed sequence stays as it is.
std::string percent_decode(std::string_view text);

// The request's path, percent-decoded, without its query.
std::string request_path(const Message& message);

class App {
public:
    // `pattern` is a path whose segments may be `{name}`: one non-empty
    // segment of the decoded path, handed to the handler in `params`.
    void add_route(Verb method, std::string_view pattern, Handler handler);

    // Middleware added later wraps what was added before.
    void add_middleware(Middleware middleware);

    // The answer of the middleware chain and the routes. An error that escapes
    // a handler escapes here too: the server's error guard answers it.
    boost::asio::awaitable<Response> handle(Request& req) const;

    // `own`, an answer the server makes without the routes (a request it
    // refuses), with the cross-origin and private-network headers that the
    // middleware gives an answer to `req`: a browser page then reads its
    // status instead of a network error. Status and body stay `own`'s.
    boost::asio::awaitable<Response> dress(Request& req, Response own) const;

private:
    struct Route {
        Verb method;
        std::vector<std::string> segments;
        Handler handler;
    };

    boost::asio::awaitable<Response> through_middleware(Request& req, std::size_t depth,
                                                        const Handler& inner) const;
    boost::asio::awaitable<Response> route(Request& req) const;

    std::vector<Route> routes_;
    std::vector<Middleware> middleware_;
};

}  // namespace quorvel::http
