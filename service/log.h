// The application log: one line format on two outputs (the rotating
// quorvel.log and standard error), shared by every part of the system.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

namespace quorvel {

// The `quorvel` logger; the first call sets the log up.
std::shared_ptr<spdlog::logger> get_logger();

// Writes one line at the named level ("info", "warning", "error", "debug",
// "critical"; any other name is info). Never throws.
void log(std::string_view msg, std::string_view level = "info");

// The printer layer's logger `quorvel.printer`, writing through the same outputs.
std::shared_ptr<spdlog::logger> printer_logger();

// The outputs of the application log, for the HTTP server's own loggers.
std::vector<spdlog::sink_ptr> log_sinks();

// Full path of the open log file, if there is one.
std::optional<std::string> log_path();

}  // namespace quorvel
