#include "service/settings.h"
#include <cstdlib>
namespace quorvel {
namespace { int g_port = 8443; }
int port() { return g_port; }
void load_settings() { if (const char* p = std::getenv("QUORVEL_PORT")) g_port = std::atoi(p); }
}  // namespace quorvel
