// The box's self-signed TLS certificate: made once, reused while valid,
// reported and trusted.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace quorvel::certificates {

// (key path, certificate path) as UTF-8 text, or two absent values when none
// is available.
using CertPair = std::pair<std::optional<std::string>, std::optional<std::string>>;

CertPair ensure_certs(const std::string& base, bool force = false);
// True when the certificate went into the trusted root store (certutil said 0).
bool trust_cert(const std::optional<std::string>& cert);
void log_cert_status(const std::optional<std::string>& cert);

// What a new certificate names of this host: its name (absent when it cannot
// be had) and its IPv4 addresses.
struct HostNames {
    std::optional<std::string> host_name;
    std::set<std::string> ipv4s;
};

// What became of a new pair in one call of ensure_certs.
enum class NewPair {
    not_tried,    // a valid pair was there and is reused
    written,      // made and written just now
    not_made,     // the generation failed before anything was written
    not_written,  // made, but writing it failed
};

// What ensure_certs did: the pair it returns, what became of a new one, and
// whether the pair returned is valid now. A pair fallen back to after a failed
// generation is returned untested, so it may be expired or unreadable; the
// summaries of the host modes say so rather than call the box set up.
struct CertOutcome {
    CertPair pair;
    NewPair fresh = NewPair::not_tried;
    bool valid = false;
};
CertOutcome ensure_certs_outcome(const std::string& base, bool force);

// The same two steps with the host's facts supplied by the caller, asked only
// when needed; the plain forms ask the platform layer. Tests use these to
// stand the box on a network of their choosing.
CertPair ensure_certs(const std::string& base, bool force, const std::function<HostNames()>& host_names);
CertOutcome ensure_certs_outcome(const std::string& base, bool force,
                                 const std::function<HostNames()>& host_names);
void log_cert_status(const std::optional<std::string>& cert,
                     const std::function<std::set<std::string>()>& local_ipv4s);

}  // namespace quorvel::certificates
