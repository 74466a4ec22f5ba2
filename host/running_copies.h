// Stopping the running copies of the program, so that the port is released.
#pragma once

#include <string>
#include <vector>

namespace quorvel::host_setup {

// Every copy runs under this image name, whatever the executable file is called.
inline constexpr const char* IMAGE_NAME = "QuorvelEPOSPrinter.exe";

// What stopping achieved: the IDs a stop was requested for, in the order
// tasklist listed them; which of those taskkill refused (still counted in
// `killed`); whether the scan ran to its end.
struct StopReport {
    std::vector<long> killed;
    std::vector<long> refused;
    bool scanned = false;
};

// Ends the scheduled task's instance and force-stops every other process of
// IMAGE_NAME except this one. Failures are logged, never thrown.
StopReport stop_running_service();

// One record of CSV text: comma-separated fields, a field may be quoted, and
// two double quotes inside a quoted field stand for one.
std::vector<std::string> csv_fields(const std::string& line);

}  // namespace quorvel::host_setup
