// Setting the box up and taking it down: the install, uninstall and
// certificate-renewal modes, over the boot task, the firewall rule and the
// stopping of running copies.
#pragma once

#include <string>

#include "host/certificates.h"
#include "host/firewall.h"
#include "host/running_copies.h"
#include "host/task.h"

namespace quorvel::host_setup {

// The install sequence: task, firewall rule, certificate and its trust, then
// (elevated, on Windows) an immediate start through the task. Returns the pair
// ensure_certs gave. A failure of the closing start is not caught.
certificates::CertPair do_setup(const std::string& base);

// The uninstall sequence: running copies stopped, task and rule deleted. The
// deletions are not guarded: a tool that cannot start ends the mode.
void uninstall_task();

// The certificate-renewal mode: a new pair, trusted, and its two printed lines.
void regen_cert(const std::string& base);

}  // namespace quorvel::host_setup
