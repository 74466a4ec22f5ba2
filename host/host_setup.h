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

namespace quorvel::host_setup {

// What the install sequence achieved, step by step, and where it ran.
struct SetupReport {
    certificates::CertPair certs;  // the pair ensure_certs gave
    bool windows = false;
    bool admin = false;
    bool task = false;
    bool firewall = false;
    bool trusted = false;
};

// What the certificate-renewal mode achieved.
struct RenewalReport {
    bool windows = false;
    bool admin = false;
    bool has_cert = false;  // a pair is in place, new or kept
    bool written = false;   // a new pair was written
    bool trusted = false;
};

// The install sequence: task, firewall rule, certificate and its trust, then
// (elevated, on Windows) an immediate start through the task. A failure of the
// closing start is not caught.
SetupReport do_setup(const std::string& base);

// The install mode: do_setup, then its summary line on standard output.
void install(const std::string& base);

// The lines the install and renewal modes print. The full-success wording is
// kept for runs where it is true; anything less names what was not done and
// why, so that nobody leaves a box believing it is set up when it is not.
std::string setup_summary(const SetupReport& report);
std::vector<std::string> renewal_summary(const RenewalReport& report);

// The uninstall sequence: running copies stopped, task and rule deleted. The
// deletions are not guarded: a tool that cannot start ends the mode.
void uninstall_task();

// The certificate-renewal mode: a new pair, trusted, and its printed lines.
void regen_cert(const std::string& base);

}  // namespace quorvel::host_setup
