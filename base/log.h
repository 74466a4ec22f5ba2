// The application log: one line format on two outputs (the rotating
// quorvel.log and standard error), shared by every part of the system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/formatter.h>
#include <spdlog/logger.h>

namespace quorvel {

// quorvel.log moves to quorvel.log.1 before it would reach this size;
// .1 to .3 are kept, .3 being the oldest.
inline constexpr std::uintmax_t LOG_MAX_BYTES = 5'242'880;
inline constexpr int LOG_BACKUPS = 3;

// The `quorvel` logger; the first call sets the log up.
std::shared_ptr<spdlog::logger> get_logger();

// Writes one line at the named level ("info", "warning", "error", "debug",
// "critical"; any other name is info). Never throws.
void log(std::string_view msg, std::string_view level = "info");

// The printer layer's logger `quorvel.printer`, writing through the same outputs.
std::shared_ptr<spdlog::logger> printer_logger();

// The outputs of the application log, for the HTTP server's own loggers.
// Each output keeps the log line format: setting a pattern or formatter on a
// logger built from them changes nothing.
std::vector<spdlog::sink_ptr> log_sinks();

// Full path of the open log file, if there is one.
std::optional<std::string> log_path();

// The log line format: "YYYY-MM-DD HH:MM:SS [LEVEL] message", local time.
std::unique_ptr<spdlog::formatter> line_formatter();

// A file output on `path` with the application log's rotation. Throws
// OSError when the file cannot be opened; later write or rotation failures
// are noted on standard error and never reach the logger.
spdlog::sink_ptr rotating_file_sink(const std::filesystem::path& path);

}  // namespace quorvel
