// The server mode: certificate, HTTP application, listener, and how it ends.
#pragma once

#include <string>

namespace quorvel::server {

// Runs the server until it stops. Throws what the start or the serving
// raised; ends the process with status 1 when it cannot listen.
void run_server_mode(const std::string& base);

}  // namespace quorvel::server
