// The printer of the native ePOS route, resolved afresh at every call.
#pragma once

#include <string>

namespace quorvel {

// QUORVEL_PRINTER_IP, else printer_ip.txt in the installation directory;
// the empty text when neither gives an address. Never throws.
std::string target_printer_ip();

}  // namespace quorvel
