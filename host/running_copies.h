// Stopping the running copies of the program, so that the port is released.
#pragma once

#include <string>
#include <vector>

namespace quorvel::host_setup {

// Every copy runs under this image name, whatever the executable file is called.
inline constexpr const char* IMAGE_NAME = "QuorvelEPOSPrinter.exe";

// Ends the scheduled task's instance and force-stops every other process of
// IMAGE_NAME except this one. Returns the IDs a stop was requested for, in
// the order tasklist listed them. Failures are logged, never thrown.
std::vector<long> stop_running_service();

// The same, with what the uninstall summary needs besides: which stops
// taskkill refused (they are still counted as stop requests in `killed`) and
// whether the scan ran to its end.
struct StopReport {
    std::vector<long> killed;
    std::vector<long> refused;
    bool scanned = false;
};
StopReport stop_running_copies();

// One record of CSV text: comma-separated fields, a field may be quoted, and
// two double quotes inside a quoted field stand for one.
std::vector<std::string> csv_fields(const std::string& line);

}  // namespace quorvel::host_setup
