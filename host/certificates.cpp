#include "host/certificates.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include <openssl/crypto.h>

#include "host/cert_x509.h"
#include "platform/key_file.h"
#include "platform/environment.h"
#include "platform/host.h"
#include "platform/text.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/log_text.h"
#include "base/trim.h"

namespace quorvel::certificates {

namespace fs = std::filesystem;

namespace {

bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

std::string temp_suffix() {
    std::random_device rd;
    std::uniform_int_distribution<unsigned> dist(0, 0xFFFF);
    std::string s;
    for (int i = 0; i < 4; ++i) {
        char buf[5];
        std::snprintf(buf, sizeof buf, "%04x", dist(rd));
        s += buf;
    }
    return s;
}

void write_public_file(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw OSError("cannot create " + platform::utf8_from_path(path));
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) throw OSError("cannot write " + platform::utf8_from_path(path));
}

// Both files are written beside their final names and then renamed into
// place, so a failure part-way never leaves a key that does not match the
// certificate next to it.
void write_pair(const fs::path& key, const fs::path& cert, const PemPair& pem) {
    const fs::path dir = key.parent_path();
    const std::string suffix = temp_suffix();
    const fs::path key_tmp = dir / platform::path_from_utf8(".key.pem." + suffix + ".tmp");
    const fs::path cert_tmp = dir / platform::path_from_utf8(".cert.pem." + suffix + ".tmp");
    const fs::path key_old = dir / platform::path_from_utf8(".key.pem." + suffix + ".old");
    struct Cleanup {
        std::vector<fs::path> paths;
        ~Cleanup() {
            std::error_code ec;
            for (const auto& p : paths) fs::remove(p, ec);
        }
    } cleanup{{key_tmp, cert_tmp, key_old}};

    platform::write_private_file(key_tmp, pem.key);
    write_public_file(cert_tmp, pem.cert);

    // Keep the earlier key reachable until the certificate is in place too.
    std::error_code ec;
    const bool had_key = path_exists(key);
    bool kept_old = false;
    if (had_key) {
        fs::create_hard_link(key, key_old, ec);
        kept_old = !ec;
    }
    fs::rename(key_tmp, key);
    try {
        fs::rename(cert_tmp, cert);
    } catch (...) {
        if (kept_old) fs::rename(key_old, key, ec);
        else if (!had_key) fs::remove(key, ec);
        throw;
    }
}

std::string quoted_list(const std::set<std::string>& items) {
    std::string s = "[";
    for (const auto& item : items) {
        if (s.size() > 1) s += ", ";
        s += "'" + item + "'";
    }
    return s + "]";
}

}  // namespace

CertOutcome ensure_certs_outcome(const std::string& base, bool force,
                                 const std::function<HostNames()>& host_names) {
    const fs::path key_path = platform::path_from_utf8(base) / u8"key.pem";
    const fs::path cert_path = platform::path_from_utf8(base) / u8"cert.pem";
    const std::string key = platform::utf8_from_path(key_path);
    const std::string cert = platform::utf8_from_path(cert_path);

    if (!force && path_exists(key_path) && path_exists(cert_path) && cert_is_valid(cert))
        return {{key, cert}, NewPair::not_tried, true};

    NewPair fresh = NewPair::not_made;
    try {
        const auto extra = platform::environment_variable("QUORVEL_CERT_HOSTS");
        HostNames names = host_names();
        auto san = build_san(names.host_name, names.ipv4s, extra.value_or(""));
        PemPair pem = make_self_signed(san);
        fresh = NewPair::not_written;
        write_pair(key_path, cert_path, pem);
        fresh = NewPair::written;
        OPENSSL_cleanse(pem.key.data(), pem.key.size());
        log("ensure_certs: generated self-signed cert (" + std::to_string(san.size()) +
            " SAN entries, /24 covered)");
        return {{key, cert}, fresh, true};
    } catch (const std::exception& e) {
        // The error may quote a name from QUORVEL_CERT_HOSTS: a mark pasted
        // in with it shows, escaped.
        log(std::string("ensure_certs: could not (re)generate certs (") + log_text(e.what()) + ").");
    }
    if (path_exists(key_path) && path_exists(cert_path)) {
        log("ensure_certs: falling back to the existing cert (HTTPS preserved).");
        return {{key, cert}, fresh, fresh == NewPair::written || cert_is_valid(cert)};
    }
    log("ensure_certs: no cert available; starting without TLS.");
    return {{std::nullopt, std::nullopt}, fresh, false};
}

CertPair ensure_certs(const std::string& base, bool force, const std::function<HostNames()>& host_names) {
    return ensure_certs_outcome(base, force, host_names).pair;
}

CertOutcome ensure_certs_outcome(const std::string& base, bool force) {
    return ensure_certs_outcome(base, force, [] { return HostNames{platform::host_name(), platform::local_ipv4s()}; });
}

CertPair ensure_certs(const std::string& base, bool force) { return ensure_certs_outcome(base, force).pair; }

void log_cert_status(const std::optional<std::string>& cert,
                     const std::function<std::set<std::string>()>& local_ipv4s) {
    if (!cert || cert->empty() || !path_exists(platform::path_from_utf8(*cert))) {
        log("MIDDLEWARE SSL: NO certificate -> serving PLAIN HTTP. Odoo's native Epson printer requires "
            "HTTPS, so printing will fail.",
            "error");
        return;
    }
    try {
        CertFacts facts = read_cert_facts(read_file(*cert));
        using namespace std::chrono;
        const long days = floor<std::chrono::days>(facts.not_after - system_clock::now()).count();
        const year_month_day date{floor<std::chrono::days>(facts.not_after)};
        char date_text[16];
        std::snprintf(date_text, sizeof date_text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
        log("MIDDLEWARE SSL: cert OK - expires " + std::string(date_text) + " (" + std::to_string(days) +
            " days left), " + std::to_string(facts.san_ips.size()) + " IP(s) in SAN");

        std::set<std::string> missing;
        for (const auto& ip : local_ipv4s()) {
            if (!facts.san_ips.contains(ip)) missing.insert(ip);
        }
        if (!missing.empty()) {
            log("MIDDLEWARE SSL WARNING: this box's IP " + quoted_list(missing) +
                    " is NOT in the certificate. Clients connecting to that IP will get a name-mismatch "
                    "error. The box's IP likely changed (DHCP) - give it a STATIC IP. If the IP is "
                    "permanent, run '--regen-cert' and re-trust the clients.",
                "warning");
        }
    } catch (const std::exception& e) {
        log(std::string("MIDDLEWARE SSL: could not read the certificate (") + e.what() + ")", "error");
    }
}

void log_cert_status(const std::optional<std::string>& cert) {
    log_cert_status(cert, [] { return platform::local_ipv4s(); });
}

bool trust_cert(const std::optional<std::string>& cert) {
    if (!platform::is_windows()) return false;
    if (!cert || cert->empty() || !platform::is_admin()) {
        log("trust_cert: skipped (cert=" + cert.value_or("None") +
            ", admin=" + (platform::is_admin() ? "True" : "False") + ")");
        return false;
    }
    try {
        auto r = platform::run({platform::system_tool("certutil"), "-addstore", "-f", "Root", *cert});
        log("trust_cert: rc=" + std::to_string(r.status) + " " + std::string(trim(r.out)) + " " +
            std::string(trim(r.err)));
        return r.status == 0;
    } catch (const std::exception& e) {
        log(std::string("trust_cert: exception ") + e.what());
    }
    return false;
}

}  // namespace quorvel::certificates
