#include "service/server.h"
namespace quorvel::server {
void run_server_mode(const std::string&) {}
}  // namespace quorvel::server
