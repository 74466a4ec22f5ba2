#include "host/host_setup.h"

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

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

const char* const kNotWindows = "not Windows: these steps are done on Windows only";
const char* const kSeeLog = "failed: see the log";

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

// "a, b (why); c (other)": neighbours with the same reason share it.
std::string with_reasons(const std::vector<std::pair<std::string, std::string>>& items) {
    std::string out;
    std::vector<std::string> group;
    for (std::size_t i = 0; i < items.size(); ++i) {
        group.push_back(items[i].first);
        if (i + 1 == items.size() || items[i + 1].second != items[i].second) {
            out += (out.empty() ? "" : "; ") + joined(group) + " (" + items[i].second + ")";
            group.clear();
        }
    }
    return out;
}

}  // namespace

SetupReport do_setup(const std::string& base) {
    SetupReport report;
    report.windows = platform::is_windows();
    report.admin = platform::is_admin();
    log(fmt::format("do_setup: admin={} frozen={} port={}", flag_text(report.admin),
                    flag_text(platform::is_compiled()), port()));
    report.task = ensure_task();
    report.firewall = ensure_firewall();
    report.certs = certificates::ensure_certs(base);
    report.trusted = certificates::trust_cert(report.certs.second);
    if (platform::is_windows() && platform::is_admin()) {
        platform::run({"schtasks", "/Run", "/TN", TASK_NAME});
        log("do_setup: service started via task (SYSTEM, headless background)");
    }
    return report;
}

std::string setup_summary(const SetupReport& r) {
    const bool cert = r.certs.second.has_value();
    if (r.task && r.firewall && cert && r.trusted)
        return "Setup complete: cert generated + trusted, autostart task + firewall rule installed.";

    std::vector<std::string> done;
    std::vector<std::pair<std::string, std::string>> not_done;
    const std::string elevation = r.windows ? "not elevated: run --install from an elevated prompt" : kNotWindows;
    const auto step = [&](const char* name, bool ok, const std::string& failed) {
        if (ok) done.push_back(name);
        else not_done.emplace_back(name, !r.windows || !r.admin ? elevation : failed);
    };
    step("autostart task", r.task, kSeeLog);
    step("firewall rule", r.firewall, kSeeLog);
    if (cert) done.push_back("certificate");
    else not_done.emplace_back("certificate", "it could not be written: see the log");
    step("certificate trust", r.trusted, cert ? kSeeLog : "no certificate to trust");
    return "Setup incomplete - done: " + (done.empty() ? std::string("nothing") : joined(done)) +
           "; not done: " + with_reasons(not_done) + ".";
}

std::vector<std::string> renewal_summary(const RenewalReport& r) {
    const std::string important = "IMPORTANT: every client PC must now re-trust it (https://<box-ip>/cert).";
    if (r.written && r.trusted) return {"Certificate regenerated and trusted on this box.", important};

    std::string line = r.written ? "Certificate regenerated"
                                 : "Certificate NOT regenerated (it could not be written: see the log)";
    if (r.trusted) line += "; the existing certificate was trusted again.";
    else if (!r.windows) line += "; not trusted on this box (not Windows: the trusted root store is on Windows only).";
    else if (!r.has_cert) line += "; nothing trusted (no certificate).";
    else if (!r.admin) line += "; not trusted on this box (not elevated: run --regen-cert from an elevated prompt).";
    else line += "; not trusted on this box (certutil " + std::string(kSeeLog) + ").";
    if (!r.written) return {line};
    return {line, important};
}

void install(const std::string& base) { print(setup_summary(do_setup(base)) + "\n"); }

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
    const certificates::CertOutcome outcome = certificates::ensure_certs_outcome(base, true);
    RenewalReport report;
    report.windows = platform::is_windows();
    report.admin = platform::is_admin();
    report.has_cert = outcome.pair.second.has_value();
    report.written = outcome.written;
    report.trusted = certificates::trust_cert(outcome.pair.second);
    for (const auto& line : renewal_summary(report)) print(line + "\n");
}

}  // namespace quorvel::host_setup
