#include "host/host_setup.h"

#include <utility>

#include <fmt/format.h>

#include "platform/console.h"
#include "platform/host.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/stdout_lines.h"

namespace quorvel::host_setup {

namespace {

using certificates::NewPair;

const char* flag_text(bool value) { return value ? "True" : "False"; }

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

// Why the certificate is not a usable one: a new pair that could not be made
// (nothing written) or not be written, and whether one is left in place.
std::string certificate_trouble(const certificates::CertOutcome& c) {
    const std::string failed = c.fresh == NewPair::not_written ? "could not be written" : "could not be made";
    if (!c.pair.second) return "it " + failed + ": see the log";
    if (c.valid) return "a new one " + failed + ": see the log";
    return "a new one " + failed + " and the one in place is expired or unusable: see the log";
}

// True when a query says its object is not there (status 1, as schtasks
// /Query and netsh's show rule give for an unknown name). A query that fails
// otherwise, or cannot start, proves nothing: the deletion then tells.
bool absent(const std::vector<std::string>& query) {
    try {
        return platform::run(query).status == 1;
    } catch (const std::exception&) {
        return false;
    }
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
    report.cert = certificates::ensure_certs_outcome(base, false);
    report.trusted = certificates::trust_cert(report.cert.pair.second);
    if (platform::is_windows() && platform::is_admin()) {
        platform::run({platform::system_tool("schtasks"), "/Run", "/TN", TASK_NAME});
        log("do_setup: service started via task (SYSTEM, headless background)");
    }
    return report;
}

std::string setup_summary(const SetupReport& r) {
    const bool cert = r.cert.pair.second.has_value();
    const bool usable = cert && r.cert.valid;
    if (r.task && r.firewall && usable && r.trusted)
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
    if (usable) done.push_back(r.cert.fresh == NewPair::written ? "new certificate" : "valid certificate kept");
    else not_done.emplace_back("certificate", certificate_trouble(r.cert));
    step("certificate trust", r.trusted, cert ? kSeeLog : "no certificate to trust");
    return "Setup incomplete - done: " + (done.empty() ? std::string("nothing") : joined(done)) +
           "; not done: " + with_reasons(not_done) + ".";
}

std::vector<std::string> renewal_summary(const RenewalReport& r) {
    const std::string important = "IMPORTANT: every client PC must now re-trust it (https://<box-ip>/cert).";
    const bool written = r.cert.fresh == NewPair::written;
    const bool cert = r.cert.pair.second.has_value();
    if (written && r.trusted) return {"Certificate regenerated and trusted on this box.", important};

    std::string line =
        written ? "Certificate regenerated" : "Certificate NOT regenerated (" + certificate_trouble(r.cert) + ")";
    if (r.trusted) line += "; the existing certificate was trusted again.";
    else if (!r.windows) line += "; not trusted on this box (not Windows: the trusted root store is on Windows only).";
    else if (!cert) line += "; nothing trusted (no certificate).";
    else if (!r.admin) line += "; not trusted on this box (not elevated: run --regen-cert from an elevated prompt).";
    else line += "; not trusted on this box (certutil " + std::string(kSeeLog) + ").";
    if (!written) return {line};
    return {line, important};
}

std::string uninstall_summary(const UninstallReport& r) {
    const bool stopped = r.stopped.scanned && r.stopped.refused.empty();
    // Absent counts as removed only when elevated: an unelevated query may
    // miss what is there, and elevation is the cause to mend first anyway.
    const bool task_gone = r.task_status == 0 || (r.admin && r.task_absent);
    const bool rule_gone = r.rule_status == 0 || (r.admin && r.rule_absent);
    const auto gone = [](bool absent) { return absent ? " already absent" : " removed"; };
    if (r.windows && stopped && task_gone && rule_gone) {
        const bool task_absent = r.task_status != 0, rule_absent = r.rule_status != 0;
        const std::string steps = task_absent == rule_absent
                                      ? std::string("autostart task + firewall rule") + gone(task_absent)
                                      : std::string("autostart task") + gone(task_absent) + ", firewall rule" +
                                            gone(rule_absent);
        return "Uninstall complete: app stopped, port released, " + steps + ".";
    }

    std::vector<std::string> done;
    std::vector<std::pair<std::string, std::string>> not_done;
    const auto step = [&](std::string name, bool ok, bool absent, const std::string& failed) {
        if (ok) done.push_back(absent ? name + " (already absent)" : name);
        else if (!r.windows) not_done.emplace_back(name, kNotWindows);
        // Without elevation Windows refuses all three: that is the cause to mend first.
        else if (!r.admin) not_done.emplace_back(name, "not elevated: run --uninstall from an elevated prompt");
        else not_done.emplace_back(name, failed);
    };
    step("stopping the app", r.windows && stopped, false,
         r.stopped.scanned ? fmt::format("PID(s) [{}] did not stop", fmt::join(r.stopped.refused, ", ")) : kSeeLog);
    step("removing the autostart task", r.windows && task_gone, r.task_status != 0,
         fmt::format("failed with rc={}: see the log", r.task_status));
    step("removing the firewall rule", r.windows && rule_gone, r.rule_status != 0,
         fmt::format("failed with rc={}: see the log", r.rule_status));
    return "Uninstall incomplete - done: " + (done.empty() ? std::string("nothing") : joined(done)) +
           "; not done: " + with_reasons(not_done) + ".";
}

void install(const std::string& base) { write_stdout_blocking(setup_summary(do_setup(base)) + "\n"); }

UninstallReport uninstall_task() {
    UninstallReport report;
    report.windows = platform::is_windows();
    report.admin = platform::is_admin();
    log("UNINSTALL: cleaning up...");
    report.stopped = stop_running_service();
    if (platform::is_windows()) {
        // The tools' texts follow the system's language; their status does not.
        report.task_absent = absent({platform::system_tool("schtasks"), "/Query", "/TN", TASK_NAME});
        const auto task = platform::run({platform::system_tool("schtasks"), "/Delete", "/TN", TASK_NAME, "/F"});
        report.task_status = task.status;
        log(fmt::format("UNINSTALL: autostart task removed (rc={})", task.status));
        report.rule_absent = absent({platform::system_tool("netsh"), "advfirewall", "firewall", "show", "rule",
                                     std::string("name=") + TASK_NAME});
        const auto rule = platform::run({platform::system_tool("netsh"), "advfirewall", "firewall", "delete", "rule",
                                         std::string("name=") + TASK_NAME});
        report.rule_status = rule.status;
        log(fmt::format("UNINSTALL: firewall rule removed - inbound TCP {} closed (rc={})", port(), rule.status));
    }
    log("UNINSTALL: done - app stopped, port released, autostart + firewall rule removed.");
    return report;
}

void uninstall() { write_stdout_blocking(uninstall_summary(uninstall_task()) + "\n"); }

void regen_cert(const std::string& base) {
    RenewalReport report;
    report.cert = certificates::ensure_certs_outcome(base, true);
    report.windows = platform::is_windows();
    report.admin = platform::is_admin();
    report.trusted = certificates::trust_cert(report.cert.pair.second);
    for (const auto& line : renewal_summary(report)) write_stdout_blocking(line + "\n");
}

}  // namespace quorvel::host_setup
