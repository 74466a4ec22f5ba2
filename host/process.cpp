#include "host/platform.h"
namespace quorvel::platform {
CommandResult run_process(const std::vector<std::string>&) { throw CommandError("not built yet"); }
}  // namespace quorvel::platform
