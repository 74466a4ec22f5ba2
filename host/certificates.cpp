#include "host/certificates.h"
namespace quorvel::certificates {
CertPair ensure_certs(const std::string&, bool) { return {}; }
void trust_cert(const std::optional<std::string>&) {}
void log_cert_status(const std::optional<std::string>&) {}
}  // namespace quorvel::certificates
