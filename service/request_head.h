// What the bytes of a request that could not be parsed still tell: its
// request line and the header fields that arrived whole. The server's own
// refusals use them for the headers a browser needs to read the answer and
// for the access line.
#pragma once

#include <string_view>

#include "service/http_app.h"

namespace quorvel::http {

// The request line and well-formed fields at the start of `bytes`, up to the
// blank line or the last complete line. A line that is not a proper field is
// left out; without a proper request line, method and target are "-" and no
// field is taken. The version is HTTP/1.1 unless the request line says 1.0.
Message salvage_request_head(std::string_view bytes);

}  // namespace quorvel::http
