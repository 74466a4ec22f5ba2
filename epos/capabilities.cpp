#include "epos/capabilities.h"
namespace quorvel::capabilities {
void load() {}
}  // namespace quorvel::capabilities
