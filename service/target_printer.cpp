#include "service/target_printer.h"
namespace quorvel {
std::string target_printer_ip() { return {}; }
}  // namespace quorvel
