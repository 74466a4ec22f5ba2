// Checks on what a client sends, before it is trusted: the framing of a
// request body and printer addresses taken from a path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>

namespace quorvel::http {

// A request refused before its body is read; the connection closes after it.
struct Refusal {
    unsigned status;
    const char* text;
};

// Transfer-Encoding as HTTP/1.1 reads it: `chunked` must be the last coding
// and the only one, since no other is decoded here. Without the field there
// is nothing to refuse.
std::optional<Refusal> transfer_encoding_refusal(const boost::beast::http::fields& fields);

// Throws ValueError when a printer address (from a request, or the box's own
// setting) holds a control character or NUL: the socket layer would cut it
// at the NUL and print somewhere nobody named. The message starts with
// `what` and shows the address escaped.
void check_printer_address(std::string_view printer_ip, std::string_view what = "Printer address");

}  // namespace quorvel::http
