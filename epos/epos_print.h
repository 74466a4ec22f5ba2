// Rendering of ePOS-Print documents to ESC/POS and delivery to the printer.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::epos {

// Parses one ePOS-Print document, renders it and sends it to the printer at
// `printer_ip`, port 9100. Throws on any failure of the job.
void parse_and_print_epos(const std::string& printer_ip, std::string_view xml_data);

// Sends the fixed test receipt to the printer.
void send_test_receipt(const std::string& printer_ip);

}  // namespace quorvel::epos
