// The endpoint certificate's X.509 side: its subject alternative names, the
// key and self-signed certificate made with OpenSSL, and reading one back.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::certificates {

// One subject alternative name: a DNS name, or an IP address as its 4 or 16
// network-order octets.
struct SanEntry {
    enum class Kind { dns, ip };
    Kind kind;
    std::string value;
    bool operator==(const SanEntry&) const = default;
};

// The names a new certificate carries: "localhost", the host name (when it is
// plain ASCII), the DNS names of `extra_hosts` (the comma-separated
// QUORVEL_CERT_HOSTS text) in their order, then one IP entry per distinct
// address text in ascending numeric order: 127.0.0.1, each local address with
// the 254 host addresses of its /24 (loopback addresses alone), the extra
// addresses. Raises ValueError for an extra name that is not plain ASCII.
std::vector<SanEntry> build_san(const std::optional<std::string>& host_name,
                                const std::set<std::string>& local_ips,
                                std::string_view extra_hosts);

struct PemPair {
    std::string key;   // PKCS#1 "RSA PRIVATE KEY"
    std::string cert;
};

// A new RSA 2048 key and a self-signed certificate for it naming `san`.
PemPair make_self_signed(const std::vector<SanEntry>& san);

// What the status report needs from a certificate.
struct CertFacts {
    std::chrono::sys_seconds not_after;
    std::set<std::string> san_ips;   // text forms of the IP entries
};

// Parses PEM text; raises ValueError for no certificate, no subjectAltName or
// a field that cannot be decoded.
CertFacts read_cert_facts(std::string_view pem);

// The whole file at `path` (UTF-8) as bytes; raises OSError when it cannot be
// opened or read.
std::string read_file(const std::string& path);

// True only for a readable PEM certificate whose notAfter lies after now and
// which has a subjectAltName extension. Never raises.
bool cert_is_valid(const std::string& cert_path);

}  // namespace quorvel::certificates
