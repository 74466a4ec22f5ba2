#include "service/quorvel_core.h"
#include "service/settings.h"
#include "service/server.h"
#include "host/platform.h"
namespace quorvel {
int run(int, char**) {
    load_settings();
    server::run_server_mode(platform::base_dir());
    return 0;
}
}  // namespace quorvel
