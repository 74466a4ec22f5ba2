#include "host/firewall.h"

#include <string>

#include <fmt/format.h>

#include "platform/host.h"
#include "platform/process.h"
#include "base/log.h"
#include "base/trim.h"
#include "base/settings.h"

namespace quorvel::host_setup {

bool ensure_firewall() {
    if (!platform::is_windows()) return false;
    if (!platform::is_admin()) {
        log("FIREWALL: skipped (not elevated) - inbound port may stay blocked", "warning");
        return false;
    }
    const std::string rule_name = std::string("name=") + TASK_NAME;
    try {
        // A missing rule is no error: the delete only clears the way.
        platform::run({platform::system_tool("netsh"), "advfirewall", "firewall", "delete", "rule", rule_name});
        const platform::CommandResult r =
            platform::run({platform::system_tool("netsh"), "advfirewall", "firewall", "add", "rule", rule_name,
                           "dir=in", "action=allow", "protocol=TCP", "localport=" + std::to_string(port())});
        if (r.status == 0) {
            log(fmt::format("FIREWALL: inbound TCP {} ALLOWED (rule '{}')", port(), TASK_NAME));
            return true;
        }
        log(fmt::format("FIREWALL: failed to add rule for TCP {} (rc={}) {} {}", port(), r.status,
                        trim(r.out), trim(r.err)),
            "error");
    } catch (const std::exception& e) {
        log(std::string("FIREWALL: could not add rule (") + e.what() + ")", "error");
    }
    return false;
}

}  // namespace quorvel::host_setup
