// The raw TCP link to a network receipt printer: one connection per buffer,
// write-only, with a fixed time-out.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace quorvel::epos {

inline constexpr int printer_port = 9100;
inline constexpr std::chrono::seconds SOCKET_TIMEOUT{5};

// Connects to `printer_ip` (IPv4 address or host name) on port 9100, sends all
// of `data` and closes. The connection attempt and the sending each get
// SOCKET_TIMEOUT. Throws TimeoutError("timed out") or NetworkError; logs nothing.
void send_to_printer_raw(const std::string& printer_ip, std::string_view data);

// A print job's delivery: send_to_printer_raw, then "PRINTER OK" on success
// or "PRINTER ERROR" on a network failure, through the printer logger. The
// error is passed on.
void deliver_job(const std::string& printer_ip, std::string_view esc_out);

// The 38 bytes of the test receipt.
std::string_view test_receipt();

}  // namespace quorvel::epos
