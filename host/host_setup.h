// Install, uninstall and certificate renewal of the box.
#pragma once

#include <string>

#include "host/certificates.h"

namespace quorvel::host_setup {

certificates::CertPair do_setup(const std::string& base);
void uninstall_task();
// The certificate-renewal mode: a new pair, trusted, and its two printed lines.
void regen_cert(const std::string& base);

}  // namespace quorvel::host_setup
