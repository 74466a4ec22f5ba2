#include "service/request_head.h"

#include <string>

#include "base/trim.h"

namespace quorvel::http {

namespace {

// A longer field is what the header went over its limit with; none of the
// fields an answer needs (origin, cookie, pre-flight) comes near it.
constexpr std::size_t FIELD_LIMIT = 16 * 1024;

bool is_token_char(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!is_token_char(c)) return false;
    return true;
}

bool is_target(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (c < 0x21 || c == 0x7F) return false;
    return true;
}

// Field values go back out in answers (the pre-flight's allowed headers):
// nothing that could end a header line or carry a control code.
bool is_field_value(std::string_view s) {
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

boost::beast::string_view bsv(std::string_view s) { return {s.data(), s.size()}; }

// "GET /x HTTP/1.1": false when it is not a request line.
bool read_request_line(std::string_view line, Message& m) {
    const auto first = line.find(' ');
    if (first == std::string_view::npos) return false;
    const auto second = line.find(' ', first + 1);
    if (second == std::string_view::npos) return false;
    const auto method = line.substr(0, first);
    const auto target = line.substr(first + 1, second - first - 1);
    const auto version = line.substr(second + 1);
    if (!is_token(method) || !is_target(target)) return false;
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
    m.method_string(bsv(method));
    m.target(bsv(target));
    m.version(version == "HTTP/1.0" ? 10 : 11);
    return true;
}

}  // namespace

Message salvage_request_head(const boost::beast::http::request_header<>& parsed, std::string_view rest) {
    Message m;
    static_cast<boost::beast::http::request_header<>&>(m) = parsed;
    bool line_wanted = m.target().empty();
    bool proper = !line_wanted;
    while (true) {
        const auto end = rest.find('\n');
        if (end == std::string_view::npos) break;  // the last line is cut off
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line_wanted) {
            line_wanted = false;
            proper = read_request_line(line, m);
            if (proper) continue;
            break;
        }
        if (line.empty()) break;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const auto name = line.substr(0, colon);
        const auto value = trim_ows(line.substr(colon + 1));
        if (line.size() <= FIELD_LIMIT && is_token(name) && is_field_value(value))
            m.insert(bsv(name), bsv(value));
    }
    if (!proper) {
        m = Message{};
        m.method_string("-");
        m.target("-");
        m.version(11);
    }
    return m;
}

}  // namespace quorvel::http
