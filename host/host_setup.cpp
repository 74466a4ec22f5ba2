#include "host/host_setup.h"
namespace quorvel::host_setup {
certificates::CertPair do_setup(const std::string& base) { return certificates::ensure_certs(base); }
void uninstall_task() {}
void regen_cert(const std::string&) {}
}  // namespace quorvel::host_setup
