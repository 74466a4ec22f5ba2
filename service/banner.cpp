#include "service/banner.h"

#include <algorithm>

#include "platform/host.h"
#include "base/log.h"
#include "base/log_text.h"
#include "base/settings.h"
#include "service/target_printer.h"

namespace quorvel {

namespace {

bool has(const std::vector<std::string>& args, const char* flag) {
    return std::find(args.begin(), args.end(), flag) != args.end();
}

const char* flag_text(bool value) { return value ? "True" : "False"; }

// The address list as the operator reads it elsewhere: ['a', 'b'], sorted as text.
std::string address_list(const std::set<std::string>& ips) {
    if (ips.empty()) return "NONE DETECTED (network down?)";
    std::string out = "[";
    for (const auto& ip : ips) {
        if (out.size() > 1) out += ", ";
        out += "'" + ip + "'";
    }
    return out + "]";
}

}  // namespace

std::string banner_mode(const std::vector<std::string>& args) {
    if (has(args, "--install")) return "install";
    if (has(args, "--regen-cert")) return "regen-cert";
    if (has(args, "--uninstall")) return "uninstall";
    if (has(args, "--service")) return "service";
    return "interactive";
}

std::vector<std::string> banner_lines(const BannerFacts& f) {
    std::string port = std::to_string(f.port);
    return {
        std::string(70, '='),
        "QuorvelEPOSPrinter STARTING  (mode=" + f.mode + ")",
        "  app log        : " + f.log_path.value_or("None"),
        "  install dir    : " + f.base,
        std::string("  frozen=") + flag_text(f.frozen) + "  admin=" + flag_text(f.admin) + "  port=" + port,
        "  this box's IPs : " + address_list(f.ips),
        "  target printer : " +
            (f.printer.empty() ? std::string("NOT SET -> create printer_ip.txt or set QUORVEL_PRINTER_IP")
                               : log_value(f.printer)),
        "  firewall       : inbound TCP " + port + " rule '" + TASK_NAME + "' (added at install)",
    };
}

void log_startup_banner(const std::string& base, const std::vector<std::string>& args) {
    BannerFacts facts{
        .mode = banner_mode(args),
        .log_path = log_path(),
        .base = base,
        .frozen = platform::is_compiled(),
        .admin = platform::is_admin(),
        .port = port(),
        .ips = platform::local_ipv4s(),
        .printer = target_printer_ip(),
    };
    for (const auto& line : banner_lines(facts)) log(line);
}

}  // namespace quorvel
