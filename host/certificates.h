// The box's self-signed TLS certificate: made once, reused while valid,
// reported and trusted.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace quorvel::certificates {

// (key path, certificate path), or two absent values when none is available.
using CertPair = std::pair<std::optional<std::string>, std::optional<std::string>>;

CertPair ensure_certs(const std::string& base, bool force = false);
void trust_cert(const std::optional<std::string>& cert);
void log_cert_status(const std::optional<std::string>& cert);

}  // namespace quorvel::certificates
