#include "service/http_app.h"

#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>

namespace quorvel::http {

namespace {

std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> segments;
    if (path.empty() || path.front() != '/') return segments;
    path.remove_prefix(1);
    for (;;) {
        auto slash = path.find('/');
        segments.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return segments;
}

bool is_parameter(const std::string& segment) {
    return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

bool match(const std::vector<std::string>& pattern, const std::vector<std::string>& path,
           std::map<std::string, std::string, std::less<>>& params) {
    if (pattern.size() != path.size()) return false;
    std::map<std::string, std::string, std::less<>> found;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (is_parameter(pattern[i])) {
            if (path[i].empty()) return false;
            found[pattern[i].substr(1, pattern[i].size() - 2)] = path[i];
        } else if (pattern[i] != path[i]) {
            return false;
        }
    }
    params = std::move(found);
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

const std::string& Request::param(std::string_view name) const {
    static const std::string none;
    auto it = params.find(name);
    return it == params.end() ? none : it->second;
}

Response text_response(unsigned status, std::string_view media_type, std::string body) {
    Response res{static_cast<beast_http::status>(status), 11};
    std::string type(media_type);
    if (media_type == "text/plain" || media_type == "text/html") type += "; charset=utf-8";
    res.set(beast_http::field::content_type, type);
    res.body() = std::move(body);
    return res;
}

Response busy_response(std::string_view media_type, std::string body) {
    Response res = text_response(503, media_type, std::move(body));
    res.set(beast_http::field::retry_after, BUSY_RETRY_AFTER);
    return res;
}

Response not_found() { return text_response(404, "text/plain", "Not Found"); }

Response method_not_allowed(const std::vector<Verb>& allowed) {
    auto res = text_response(405, "text/plain", "Method Not Allowed");
    std::string allow;
    for (Verb v : allowed) {
        if (!allow.empty()) allow += ", ";
        allow += std::string(beast_http::to_string(v));
    }
    res.set(beast_http::field::allow, allow);
    return res;
}

Response server_error() { return text_response(500, "text/plain", "Internal Server Error"); }

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string request_path(const Message& message) {
    const auto raw = message.target();
    const std::string_view target(raw.data(), raw.size());
    return percent_decode(target.substr(0, target.find('?')));
}

void App::add_route(Verb method, std::string_view pattern, Handler handler) {
    routes_.push_back(Route{method, split_path(pattern), std::move(handler)});
}

void App::add_middleware(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

boost::asio::awaitable<Response> App::handle(Request& req) const {
    const Handler routing = [this](Request& r) { return route(r); };
    co_return co_await through_middleware(req, middleware_.size(), routing);
}

boost::asio::awaitable<Response> App::dress(Request& req, Response own) const {
    const Handler fixed = [&own](Request&) -> boost::asio::awaitable<Response> { co_return own; };
    const Response seen = co_await through_middleware(req, middleware_.size(), fixed);
    // Only the browser-facing headers are taken: a pre-flight, for one, is
    // answered by the cross-origin layer itself with a status of its own.
    for (const auto& field : seen) {
        const auto name = field.name_string();
        if (boost::beast::iequals(name, "vary") ||
            (name.size() > 15 && boost::beast::iequals(name.substr(0, 15), "access-control-")))
            own.set(name, field.value());
    }
    co_return own;
}

boost::asio::awaitable<Response> App::through_middleware(Request& req, std::size_t depth,
                                                         const Handler& inner) const {
    if (depth == 0) co_return co_await inner(req);
    // `next` lives in this frame for as long as the middleware may call it.
    Handler next = [this, depth, &inner](Request& r) { return through_middleware(r, depth - 1, inner); };
    co_return co_await middleware_[depth - 1](req, next);
}

boost::asio::awaitable<Response> App::route(Request& req) const {
    const auto path = split_path(request_path(req.message));
    std::vector<Verb> allowed;
    for (const auto& r : routes_) {
        std::map<std::string, std::string, std::less<>> params;
        if (!match(r.segments, path, params)) continue;
        if (r.method == req.message.method()) {
            req.params = std::move(params);
            co_return co_await r.handler(req);
        }
        allowed.push_back(r.method);
    }
    co_return allowed.empty() ? not_found() : method_not_allowed(allowed);
}

}  // namespace quorvel::http
