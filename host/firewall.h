// The inbound firewall rule that lets the shop's other computers reach the port.
#pragma once

namespace quorvel::host_setup {

// The install step: deletes any rule named TASK_NAME and adds it again for
// inbound TCP on the current port, so that no stale or duplicate rule stays.
// Logs the outcome; true when the rule was added. Never throws.
bool ensure_firewall();

}  // namespace quorvel::host_setup
