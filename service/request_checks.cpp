#include "service/request_checks.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

#include "base/errors.h"
#include "base/log_text.h"
#include "base/trim.h"

namespace quorvel::http {

namespace {

bool is_control(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
}

}  // namespace

std::optional<Refusal> transfer_encoding_refusal(const boost::beast::http::fields& fields) {
    namespace bhttp = boost::beast::http;
    auto [first, last] = fields.equal_range(bhttp::field::transfer_encoding);
    if (first == last) return std::nullopt;
    // The codings of every Transfer-Encoding line, in order; empty list
    // elements are allowed and skipped.
    int codings = 0, chunked = 0;
    bool chunked_last = false;
    for (auto it = first; it != last; ++it) {
        std::string_view list(it->value().data(), it->value().size());
        for (;;) {
            const auto comma = list.find(',');
            auto coding = trim_ows(list.substr(0, comma));
            // A coding's parameters (";q=..") do not change its name.
            coding = trim_ows(coding.substr(0, coding.find(';')));
            if (!coding.empty()) {
                ++codings;
                chunked_last = boost::beast::iequals(boost::beast::string_view(coding.data(), coding.size()), "chunked");
                if (chunked_last) ++chunked;
            }
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
    }
    // Without a final chunked the body's end is unknown: reading it as empty
    // would take the body for the next request.
    if (codings == 0 || !chunked_last || chunked > 1)
        return Refusal{400, "Bad Request: chunked must be the last transfer coding"};
    if (codings > 1) return Refusal{501, "Not Implemented: transfer coding other than chunked"};
    return std::nullopt;
}

void check_printer_address(std::string_view printer_ip, std::string_view what) {
    for (char c : printer_ip)
        if (is_control(c))
            throw ValueError(std::string(what) + " holds a control character: '" + log_value(printer_ip) + "'");
}

}  // namespace quorvel::http
