// The cross-origin layer: any origin, method and request header, no
// credentials. It answers pre-flight requests itself and marks the answers of
// cross-origin requests as readable by the calling page.
#pragma once

#include "service/http_app.h"

namespace quorvel::http {

boost::asio::awaitable<Response> cors_layer(Request& req, const Handler& next);

}  // namespace quorvel::http
