// Setting the box up and taking it down: the install, uninstall and
// certificate-renewal modes, over the boot task, the firewall rule and the
// stopping of running copies.
#pragma once

#include <string>
#include <vector>

#include "host/certificates.h"
#include "host/firewall.h"
#include "host/running_copies.h"
#include "host/task.h"
#include "platform/host.h"

namespace quorvel::host_setup {

// What the install sequence achieved, step by step, and where it ran.
struct SetupReport {
    certificates::CertOutcome cert;  // what ensure_certs gave and did
    bool windows = false;
    bool admin = false;
    bool task = false;
    bool firewall = false;
    bool trusted = false;
};

// What the certificate-renewal mode achieved.
struct RenewalReport {
    certificates::CertOutcome cert;
    bool windows = false;
    bool admin = false;
    bool trusted = false;
};

// What the uninstall sequence achieved.
struct UninstallReport {
    bool windows = false;
    bool admin = false;
    StopReport stopped;
    platform::ExitStatus task_status = 0;  // schtasks /Delete
    platform::ExitStatus rule_status = 0;  // netsh ... delete rule
    // The query before each deletion found nothing to delete.
    bool task_absent = false;
    bool rule_absent = false;
};

// The install sequence: task, firewall rule, certificate and its trust, then
// (elevated, on Windows) an immediate start through the task. A failure of the
// closing start is not caught.
SetupReport do_setup(const std::string& base);

// The install mode: do_setup, then its summary line on standard output.
void install(const std::string& base);

// The lines the host modes print. The full-success wording is kept for runs
// where it is true; anything less names what was not done and why, so that
// nobody leaves a box believing it is set up (or cleaned up) when it is not.
std::string setup_summary(const SetupReport& report);
std::vector<std::string> renewal_summary(const RenewalReport& report);
std::string uninstall_summary(const UninstallReport& report);

// The uninstall sequence: running copies stopped, task and rule deleted. Each
// deletion is preceded by a query, so that a second run (or one after a
// removal by hand) can tell "already absent" from a failure. The deletions
// are not guarded: a tool that cannot start ends the mode.
UninstallReport uninstall_task();

// The uninstall mode: uninstall_task, then its summary line.
void uninstall();

// The certificate-renewal mode: a new pair, trusted, and its printed lines.
void regen_cert(const std::string& base);

}  // namespace quorvel::host_setup
