#include "epos/epos_print.h"
#include <stdexcept>
namespace quorvel::epos {
void parse_and_print_epos(const std::string&, std::string_view) { throw std::runtime_error("not built yet"); }
void send_test_receipt(const std::string&) { throw std::runtime_error("not built yet"); }
}  // namespace quorvel::epos
