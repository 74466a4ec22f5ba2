#include "host/host_setup.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "platform/console.h"
#include "platform/host.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/settings.h"

namespace quorvel::host_setup {

namespace {

const char* flag_text(bool value) { return value ? "True" : "False"; }

// The mode's printed lines; a failed write ends the mode like any other error.
void print(const std::string& text) {
    if (!platform::write_output(stdout, text)) {
        const int error = errno != 0 ? errno : EIO;
        std::clearerr(stdout);
        throw OSError("cannot write to standard output: " + std::generic_category().message(error));
    }
}

}  // namespace

certificates::CertPair do_setup(const std::string& base) {
    log(fmt::format("do_setup: admin={} frozen={} port={}", flag_text(platform::is_admin()),
                    flag_text(platform::is_compiled()), port()));
    ensure_task();
    ensure_firewall();
    certificates::CertPair pair = certificates::ensure_certs(base);
    certificates::trust_cert(pair.second);
    if (platform::is_windows() && platform::is_admin()) {
        platform::run({"schtasks", "/Run", "/TN", TASK_NAME});
        log("do_setup: service started via task (SYSTEM, headless background)");
    }
    return pair;
}

void uninstall_task() {
    log("UNINSTALL: cleaning up...");
    stop_running_service();
    if (platform::is_windows()) {
        const auto task = platform::run({"schtasks", "/Delete", "/TN", TASK_NAME, "/F"});
        log(fmt::format("UNINSTALL: autostart task removed (rc={})", task.status));
        const auto rule = platform::run(
            {"netsh", "advfirewall", "firewall", "delete", "rule", std::string("name=") + TASK_NAME});
        log(fmt::format("UNINSTALL: firewall rule removed - inbound TCP {} closed (rc={})", port(), rule.status));
    }
    log("UNINSTALL: done - app stopped, port released, autostart + firewall rule removed.");
}

void regen_cert(const std::string& base) {
    const certificates::CertPair pair = certificates::ensure_certs(base, true);
    certificates::trust_cert(pair.second);
    print("Certificate regenerated and trusted on this box.\n");
    print("IMPORTANT: every client PC must now re-trust it (https://<box-ip>/cert).\n");
}

}  // namespace quorvel::host_setup
