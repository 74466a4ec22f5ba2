// What the bytes of a request that could not be parsed still tell: its
// request line and the header fields that arrived whole. The server's own
// refusals use them for the headers a browser needs to read the answer and
// for the access line.
#pragma once

#include <string_view>

#include "service/http_app.h"

namespace quorvel::http {

// The request line and header fields of a request the parser gave up on:
// what it had taken (`parsed`: the request line, perhaps some fields), then
// the well-formed fields in `rest`, the bytes it left, up to the blank line or
// the last complete line. When `parsed` has no request line, `rest` begins
// with one. A line that is not a proper field is left out; without a proper
// request line, method and target are "-", the version 1.1, and no field is
// taken.
Message salvage_request_head(const boost::beast::http::request_header<>& parsed, std::string_view rest);

}  // namespace quorvel::http
